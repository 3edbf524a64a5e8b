#include "backup/manifest.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace zun::backup {

namespace {

// "17.0" -> [17, 0, 0, "final", 0]; "saas~17.2" -> ["saas~17", 2, 0, "final", 0].
nlohmann::ordered_json versionInfo(const std::string& version) {
    auto number = [](std::string_view text) -> nlohmann::ordered_json {
        int value = 0;
        auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (code == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
        return std::string(text);
    };
    const auto dot = version.find('.');
    const std::string_view major = std::string_view(version).substr(0, dot);
    const std::string_view minor = dot == std::string::npos ? "0" : std::string_view(version).substr(dot + 1);
    return nlohmann::ordered_json::array({number(major), number(minor), 0, "final", 0});
}

}  // namespace

std::string PGVersionText(long long serverVersionNum) {
    return fmt::format("{}.{}", serverVersionNum / 10000, (serverVersionNum / 100) % 100);
}

std::string EncodeOdooManifest(const OdooManifest& manifest) {
    nlohmann::ordered_json modules = nlohmann::ordered_json::object();
    for (const auto& [name, version] : manifest.Modules) {
        modules[name] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
    }
    nlohmann::ordered_json doc{{"odoo_dump", "1"},
                               {"db_name", manifest.DBName},
                               {"version", manifest.Version},
                               {"version_info", versionInfo(manifest.Version)},
                               {"major_version", manifest.MajorVersion},
                               {"pg_version", manifest.PGVersion},
                               {"modules", modules}};
    return doc.dump(4);
}

Result<OdooManifest> DecodeOdooManifest(std::string_view text) {
    try {
        const auto doc = nlohmann::json::parse(text);
        if (!doc.is_object()) return fail(errorf("invalid manifest.json: not an object"));
        OdooManifest manifest;
        auto text_of = [&](const char* key) -> std::string {
            auto it = doc.find(key);
            return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        manifest.DBName = text_of("db_name");
        manifest.Version = text_of("version");
        manifest.MajorVersion = text_of("major_version");
        manifest.PGVersion = text_of("pg_version");
        if (auto modules = doc.find("modules"); modules != doc.end()) {
            if (!modules->is_object()) return fail(errorf("invalid manifest.json: modules is not an object"));
            for (const auto& [name, version] : modules->items()) {
                manifest.Modules[name] =
                    version.is_string() ? std::optional<std::string>(version.get<std::string>()) : std::nullopt;
            }
        }
        return manifest;
    } catch (const nlohmann::json::exception& e) {
        return fail(errorf("invalid manifest.json: {}", e.what()));
    }
}

}  // namespace zun::backup
