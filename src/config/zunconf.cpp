#include "config/zunconf.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "config/yaml_codec.hpp"
#include "host/facts.hpp"
#include "host/text.hpp"

namespace zun::config {
namespace {

using yamlcodec::Field;

const std::vector<Field<ZunDatabase>>& databaseFields() {
    static const std::vector<Field<ZunDatabase>> fields = {
        {"host", &ZunDatabase::Host},
        {"port", &ZunDatabase::Port},
        {"username", &ZunDatabase::Username},
        {"password", &ZunDatabase::Password},
        {"pg_password", &ZunDatabase::PgPassword},
        {"version", &ZunDatabase::Version},
        {"image", &ZunDatabase::Image},
        {"test_templates", &ZunDatabase::TestTemplates, true},
        {"limit_cpu_allowance", &ZunDatabase::LimitCPUAllowance, true},
    };
    return fields;
}

const std::vector<Field<ZunDirs>>& dirsFields() {
    static const std::vector<Field<ZunDirs>> fields = {
        {"repo", &ZunDirs::Repo},
        {"project", &ZunDirs::Project},
    };
    return fields;
}

const std::vector<Field<ZunIncus>>& incusFields() {
    static const std::vector<Field<ZunIncus>> fields = {
        {"socket", &ZunIncus::Socket},
        {"type", &ZunIncus::Type},
        {"url", &ZunIncus::URL},
        {"limit_cpu_allowance", &ZunIncus::LimitCPUAllowance},
        {"limit_memory", &ZunIncus::LimitMemory},
        {"client_cert", &ZunIncus::ClientCert, true},
        {"client_key", &ZunIncus::ClientKey, true},
        {"server_cert", &ZunIncus::ServerCert, true},
    };
    return fields;
}

const std::vector<Field<ZunSystem>>& systemFields() {
    static const std::vector<Field<ZunSystem>> fields = {
        {"domain", &ZunSystem::Domain},
        {"ssh_key", &ZunSystem::SSHKey},
    };
    return fields;
}

Status decode(const YAML::Node& root, ZunConf& conf) {
    using yamlcodec::decodeSection;
    if (auto ok = yamlcodec::checkMapping(root, "config.ZunConf"); !ok) return ok;
    if (auto ok = decodeSection(root, "database", "config.ZunDatabase", conf.Database, databaseFields()); !ok)
        return ok;
    if (auto ok = decodeSection(root, "dirs", "config.ZunDirs", conf.Dirs, dirsFields()); !ok) return ok;
    if (auto ok = decodeSection(root, "backup", "config.ZunBackup", conf.Backup, BackupFields()); !ok) return ok;
    if (auto ok = decodeSection(root, "incus", "config.ZunIncus", conf.Incus, incusFields()); !ok) return ok;
    return decodeSection(root, "system", "config.ZunSystem", conf.System, systemFields());
}

// Creates one directory after another, as mkdir -p does.
Status makeDirs(const std::filesystem::path& dir, mode_t perm) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(partial.c_str(), perm) == 0 || errno == EEXIST) continue;
        const int code = errno;
        // A missing parent is impossible here; anything else is the answer.
        struct stat st;
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(errorf("mkdir {}: {}", partial.string(), errno_text(code)));
    }
    return {};
}

Result<ZunConf> loadFrom(const std::string& config_dir) {
    const std::filesystem::path file = std::filesystem::path(config_dir) / "zun" / "zun.yaml";
    std::optional<ZunConf> conf;
    if (auto loaded = LoadYAMLFile(file, conf); !loaded) {
        return fail(wrap(loaded.error(), "zun.yaml not found in {}: {}", config_dir, loaded.error()));
    }
    if (!conf) return fail(Error("could not load config"));
    return *conf;
}

}  // namespace

const std::vector<yamlcodec::Field<ZunBackup>>& BackupFields() {
    static const std::vector<Field<ZunBackup>> fields = {
        {"type", &ZunBackup::Type},
        {"endpoint", &ZunBackup::Endpoint},
        {"access_key", &ZunBackup::AccessKey},
        {"secret_key", &ZunBackup::SecretKey},
        {"bucket", &ZunBackup::Bucket},
    };
    return fields;
}

std::int64_t DatabaseCPUAllowance(const ZunConf& conf) {
    return conf.Database.LimitCPUAllowance > 0 ? conf.Database.LimitCPUAllowance : conf.Incus.LimitCPUAllowance;
}

Status MakeMissingDirs(const std::filesystem::path& dir, mode_t perm) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
    if (auto made = makeDirs(dir, perm); !made) {
        return fail(wrap(made.error(), "mkdir {}: {}", dir.string(), made.error()));
    }
    return {};
}

Result<std::string> EncodeYAML(const ZunConf& conf) {
    return yamlcodec::encode([&](YAML::Emitter& out) {
        using yamlcodec::emitSection;
        out << YAML::BeginMap;
        emitSection(out, "database", conf.Database, databaseFields());
        emitSection(out, "dirs", conf.Dirs, dirsFields());
        emitSection(out, "backup", conf.Backup, BackupFields());
        emitSection(out, "incus", conf.Incus, incusFields());
        emitSection(out, "system", conf.System, systemFields());
        out << YAML::EndMap;
    });
}

Status LoadYAMLFile(const std::filesystem::path& path, std::optional<ZunConf>& dest) {
    return yamlcodec::loadDocument(path, dest, decode);
}

Status DecodeYAMLText(const std::filesystem::path& path, std::string_view text, std::optional<ZunConf>& dest) {
    return yamlcodec::loadText(path, text, dest, decode);
}

Status WriteYAMLFile(const std::filesystem::path& path, const ZunConf& conf, mode_t perm) {
    return yamlcodec::writeDocument(path, EncodeYAML(conf), perm);
}

ZunConf DefaultZunConf(const std::filesystem::path& home) {
    ZunConf conf;
    conf.Database = {"db", 5432, "odoo", "quirtzel", "quirtzel", 18, "pgdg-trixie"};
    conf.Dirs.Repo = (home / "workspace" / "repos" / "odoo").string();
    conf.Dirs.Project = (home / "workspace" / "odoo").string();
    conf.Backup.Type = "b2";
    conf.Incus = {"/var/lib/incus/unix.socket", "unix", "http://localhost", 25, "2GiB", "", "", ""};
    conf.System = {"local", "id_rsa"};
    return conf;
}

Result<std::filesystem::path> ZunConfigPath() {
    auto dir = host::CurrentUserConfigDir();
    if (!dir) return fail(dir.error());
    return std::filesystem::path(*dir) / "zun" / "zun.yaml";
}

Result<ZunConf> LoadZunConfig() {
    auto dir = host::CurrentUserConfigDir();
    if (!dir) return fail(wrap(dir.error(), "could not get user config dir: {}", dir.error()));
    return loadFrom(*dir);
}

Result<ZunConf> LoadZunConfigUser(const std::string& user) {
    auto dir = host::UserConfigDir(user);
    if (!dir) return fail(dir.error());
    return loadFrom(*dir);
}

void InitZunConfig() {
    auto dir = host::CurrentUserConfigDir();
    if (!dir) return;
    const std::filesystem::path file = std::filesystem::path(*dir) / "zun" / "zun.yaml";
    struct stat st;
    // An existing file is never rewritten; one that cannot be examined is left alone.
    if (::stat(file.c_str(), &st) == 0 || errno != ENOENT) return;

    const std::filesystem::path home = std::filesystem::path(host::CleanPath(*dir)).parent_path();
    const ZunConf conf = DefaultZunConf(home);
    (void)MakeMissingDirs(conf.Dirs.Repo, 0755);
    (void)MakeMissingDirs(conf.Dirs.Project, 0755);
    (void)WriteYAMLFile(file, conf, 0640);
}

}  // namespace zun::config
