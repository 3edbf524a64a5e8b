#pragma once

// The global configuration zun.yaml: the ZunConf record, its YAML file
// helpers, the first-run defaults and the loaders.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace zun::config {

inline constexpr std::int64_t kDefaultTestTemplates = 5;

struct ZunDatabase {
    std::string Host;
    std::int64_t Port = 0;
    std::string Username;
    std::string Password;
    std::string PgPassword;
    std::int64_t Version = 0;
    std::string Image;
    // How many template databases `zun test` keeps per project (0: the
    // default, kDefaultTestTemplates); the least recently used go first.
    std::int64_t TestTemplates = 0;
    // The server's CPU allowance in per cent; 0 (the key left out): the
    // projects' incus.limit_cpu_allowance, so that every project's queries
    // run at the speed of its own container.
    std::int64_t LimitCPUAllowance = 0;
    bool operator==(const ZunDatabase&) const = default;
};

struct ZunDirs {
    std::string Repo;
    std::string Project;
    bool operator==(const ZunDirs&) const = default;
};

struct ZunBackup {
    std::string Type;
    std::string Endpoint;
    std::string AccessKey;
    std::string SecretKey;
    std::string Bucket;
    bool operator==(const ZunBackup&) const = default;
};

struct ZunIncus {
    std::string Socket;
    std::string Type;
    std::string URL;
    std::int64_t LimitCPUAllowance = 0;
    std::string LimitMemory;
    // For an https URL, all optional: our client certificate and key (empty:
    // the incus client's own, client.crt and client.key in the incus
    // directory of the user configuration directory) and the daemon's own
    // certificate, trusted exactly (empty: the system's CAs check it).
    std::string ClientCert;
    std::string ClientKey;
    std::string ServerCert;
    bool operator==(const ZunIncus&) const = default;
};

struct ZunSystem {
    std::string Domain;
    std::string SSHKey;
    bool operator==(const ZunSystem&) const = default;
};

struct ZunConf {
    ZunDatabase Database;
    ZunDirs Dirs;
    ZunBackup Backup;
    ZunIncus Incus;
    ZunSystem System;
    bool operator==(const ZunConf&) const = default;
};

// Sentinels shared by the configuration loaders; test with err.is(...).
inline const Error ErrNotFound = Error::sentinel("config: not found");
inline const Error ErrParse = Error::sentinel("config: parse error");
inline const Error ErrWrite = Error::sentinel("config: write error");

// The CPU allowance (per cent, 0 for none) the database server is created
// with: database.limit_cpu_allowance, else the projects' allowance.
std::int64_t DatabaseCPUAllowance(const ZunConf& conf);

// Creates `dir` and missing parents with `perm` when it does not exist.
// Error: "mkdir <dir>: <cause>". An existing path of any kind is no error.
Status MakeMissingDirs(const std::filesystem::path& dir, mode_t perm);

// Reads and decodes `path`. An empty file or a null document leaves `dest`
// empty (nullopt) without error; keys not known are ignored, absent keys stay
// zero. Errors: "config: not found: read file <path>: <cause>" (ErrNotFound),
// "read file <path>: <cause>", "config: parse error: unmarshal <path>: <cause>"
// (ErrParse).
Status LoadYAMLFile(const std::filesystem::path& path, std::optional<ZunConf>& dest);
// LoadYAMLFile of text already read (`path` only names it in errors).
Status DecodeYAMLText(const std::filesystem::path& path, std::string_view text, std::optional<ZunConf>& dest);

// Encodes `conf` (four-space indent, keys in record order) and writes it to
// `path` (atomically; a new file gets `perm`), creating the parent directory
// with 0755. Errors: "config: parse error: marshal ...", "config: write error:
// ensure dir <dir>: <cause>", "config: write error: write file <path>: <cause>".
Status WriteYAMLFile(const std::filesystem::path& path, const ZunConf& conf, mode_t perm);

// The YAML text WriteYAMLFile writes.
Result<std::string> EncodeYAML(const ZunConf& conf);

// The first-run record; `home` is the parent of the user configuration
// directory (the workspace directories are derived from it).
ZunConf DefaultZunConf(const std::filesystem::path& home);

// <user configuration directory>/zun/zun.yaml of the current user, or the
// error of CurrentUserConfigDir.
Result<std::filesystem::path> ZunConfigPath();

// Loads the current user's zun.yaml. Errors: "could not get user config dir: <cause>",
// "zun.yaml not found in <config dir>: <cause>", "could not load config".
Result<ZunConf> LoadZunConfig();

// Loads <home of user>/.config/zun/zun.yaml (the home from the user database).
Result<ZunConf> LoadZunConfigUser(const std::string& user);

// First run: when zun.yaml does not exist, creates the workspace directories
// and writes the defaults with mode 0640. Failures are ignored; the load that
// follows reports them.
void InitZunConfig();

}  // namespace zun::config
