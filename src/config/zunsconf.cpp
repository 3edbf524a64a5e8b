#include "config/zunsconf.hpp"

#include "config/yaml_codec.hpp"
#include "host/facts.hpp"
#include "host/files.hpp"
#include "host/text.hpp"

namespace zun::config {
namespace {

using yamlcodec::Field;

const std::vector<Field<OdooProject>>& projectFields() {
    static const std::vector<Field<OdooProject>> fields = {{"name", &OdooProject::Name}};
    return fields;
}

const std::vector<Field<OdooVersion>>& odooFields() {
    static const std::vector<Field<OdooVersion>> fields = {
        {"edition", &OdooVersion::Edition},
        {"version", &OdooVersion::Version},
    };
    return fields;
}

Status decode(const YAML::Node& root, ZunsConf& conf) {
    using yamlcodec::decodeSection;
    if (auto ok = yamlcodec::checkMapping(root, "config.ZunsConf"); !ok) return ok;
    if (auto ok = decodeSection(root, "project", "config.OdooProject", conf.Project, projectFields()); !ok) return ok;
    if (auto ok = decodeSection(root, "odoo", "config.OdooVersion", conf.Odoo, odooFields()); !ok) return ok;
    return decodeSection(root, "backup", "config.ZunBackup", conf.Backup, BackupFields());
}

}  // namespace

Result<std::string> EncodeYAML(const ZunsConf& conf) {
    return yamlcodec::encode([&](YAML::Emitter& out) {
        using yamlcodec::emitSection;
        out << YAML::BeginMap;
        emitSection(out, "project", conf.Project, projectFields());
        emitSection(out, "odoo", conf.Odoo, odooFields());
        emitSection(out, "backup", conf.Backup, BackupFields());
        out << YAML::EndMap;
    });
}

Status LoadYAMLFile(const std::filesystem::path& path, std::optional<ZunsConf>& dest) {
    return yamlcodec::loadDocument(path, dest, decode);
}

Status DecodeYAMLText(const std::filesystem::path& path, std::string_view text, std::optional<ZunsConf>& dest) {
    return yamlcodec::loadText(path, text, dest, decode);
}

Status WriteYAMLFile(const std::filesystem::path& path, const ZunsConf& conf, mode_t perm) {
    return yamlcodec::writeDocument(path, EncodeYAML(conf), perm);
}

Status ZunsConf::Write(const std::filesystem::path& configPath) const {
    if (auto written = WriteYAMLFile(configPath, *this, 0600); !written) {
        return fail(wrap(written.error(), "cannot create project zuns.yaml file: {}", written.error()));
    }
    return {};
}

Result<ZunsConf> LoadZunsConfig() {
    auto cwd = host::WorkingDir();
    if (!cwd) return fail(wrap(cwd.error(), "could not get current working directory: {}", cwd.error()));
    return LoadZunsConfig(*cwd);
}

Result<ZunsConf> LoadZunsConfig(const std::filesystem::path& dir) {
    std::optional<ZunsConf> conf;
    if (auto loaded = LoadYAMLFile(dir / "conf" / "zuns.yaml", conf); !loaded) {
        return fail(wrap(loaded.error(), "could not load zuns config: {}", loaded.error()));
    }
    if (!conf) return fail(Error("could not load config"));
    return *conf;
}

Result<bool> CheckInProject(const ZunConf& conf) {
    auto cwd = host::WorkingDir();
    if (!cwd) return fail(cwd.error());
    return IsProjectDir(conf, *cwd);
}

bool IsProjectDir(const ZunConf& conf, std::string_view cwd) {
    // Without a projects directory nothing is a project (not even "/").
    if (conf.Dirs.Project.empty()) return false;
    if (cwd != host::JoinPath(conf.Dirs.Project, host::BaseName(cwd))) return false;
    return host::Exists(std::filesystem::path(cwd) / "conf" / "odoo.conf");
}

}  // namespace zun::config
