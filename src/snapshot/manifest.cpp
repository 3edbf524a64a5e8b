#include "snapshot/manifest.hpp"

#include <nlohmann/json.hpp>

#include "host/files.hpp"
#include "snapshot/names.hpp"

namespace zun::snapshot {

std::string EncodeManifest(const Manifest& manifest) {
    nlohmann::ordered_json doc;
    doc["name"] = manifest.Name;
    doc["time"] = manifest.Time;
    doc["database"] = manifest.Database;
    doc["source_database"] = manifest.SourceDatabase;
    doc["database_size"] = manifest.DatabaseSize;
    doc["file_count"] = manifest.FileCount;
    doc["odoo_version"] = manifest.OdooVersion;
    return doc.dump(2) + "\n";
}

Result<Manifest> DecodeManifest(std::string_view text) {
    try {
        const auto doc = nlohmann::json::parse(text);
        Manifest manifest;
        manifest.Name = doc.at("name").get<std::string>();
        manifest.Time = doc.at("time").get<std::string>();
        manifest.Database = doc.at("database").get<std::string>();
        manifest.SourceDatabase = doc.value("source_database", std::string());
        manifest.DatabaseSize = doc.at("database_size").get<std::int64_t>();
        manifest.FileCount = doc.at("file_count").get<std::int64_t>();
        manifest.OdooVersion = doc.value("odoo_version", std::string());
        if (auto valid = CheckName(manifest.Name); !valid)
            return fail(wrap(valid.error(), "invalid manifest: {}", valid.error()));
        if (manifest.Database.empty()) return fail(Error("invalid manifest: no database"));
        return manifest;
    } catch (const nlohmann::json::exception& e) {
        return fail(errorf("invalid manifest: {}", e.what()));
    }
}

Status WriteManifest(const std::filesystem::path& dir, const Manifest& manifest) {
    return host::WriteFileAtomic(dir / kManifestFile, EncodeManifest(manifest), 0644);
}

Result<Manifest> ReadManifest(const std::filesystem::path& dir) {
    const auto path = dir / kManifestFile;
    auto text = host::ReadRegularFile(path);
    if (!text) return fail(text.error());
    auto manifest = DecodeManifest(*text);
    if (!manifest) return fail(wrap(manifest.error(), "{}: {}", path.string(), manifest.error()));
    return manifest;
}

}  // namespace zun::snapshot
