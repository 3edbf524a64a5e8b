#pragma once

// The project file conf/zuns.yaml and the rule that decides whether the
// working directory is a project directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/zunconf.hpp"

namespace zun::config {

struct OdooProject {
    std::string Name;
    bool operator==(const OdooProject&) const = default;
};

struct OdooVersion {
    std::string Edition;
    std::string Version;
    bool operator==(const OdooVersion&) const = default;
};

struct ZunsConf {
    OdooProject Project;
    OdooVersion Odoo;
    ZunBackup Backup;
    bool operator==(const ZunsConf&) const = default;

    // Writes the record to `configPath` with mode 0600 (parent created with 0755).
    // Error: "cannot create project zuns.yaml file: <cause>".
    Status Write(const std::filesystem::path& configPath) const;
};

Status LoadYAMLFile(const std::filesystem::path& path, std::optional<ZunsConf>& dest);
// LoadYAMLFile of text already read (`path` only names it in errors).
Status DecodeYAMLText(const std::filesystem::path& path, std::string_view text, std::optional<ZunsConf>& dest);
Status WriteYAMLFile(const std::filesystem::path& path, const ZunsConf& conf, mode_t perm);
Result<std::string> EncodeYAML(const ZunsConf& conf);

// Reads conf/zuns.yaml of the working directory.
// Errors: "could not get current working directory: <cause>",
// "could not load zuns config: <cause>" (sentinels stay testable),
// "could not load config" (empty file).
Result<ZunsConf> LoadZunsConfig();
// The same for the project directory `dir`.
Result<ZunsConf> LoadZunsConfig(const std::filesystem::path& dir);

// The project rule for the working directory: true when it equals
// Dirs.Project joined with its own base name and holds conf/odoo.conf. Fails
// only when the working directory cannot be read.
Result<bool> CheckInProject(const ZunConf& conf);
// The same rule for a given working directory text.
bool IsProjectDir(const ZunConf& conf, std::string_view cwd);

}  // namespace zun::config
