#pragma once

// Facts about the machine, the user and the working directory.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zun::host {

struct FQDN {
    std::string fqdn;      // dev.example.test, or dev.local
    std::string hostname;  // dev
    std::string domain;    // example.test, or local
};

// The machine's fully qualified name, short name and domain, using the host
// name and a dotted name of this host found in /etc/hosts.
FQDN GetFQDN();
// The same from a given host name and hosts file (a missing file is no error).
FQDN GetFQDN(std::string_view hostname, const std::filesystem::path& hosts_path);

struct OSVersion {
    std::string name;       // NAME="..." (only when quoted)
    std::string versionID;  // VERSION_ID="..." (only when quoted)
    std::string codename;   // VERSION_CODENAME=... (taken as written)
};

// Reads /etc/os-release. Fails when the file cannot be opened: "Error loading
// os-release file open <path>: <cause>".
Result<OSVersion> GetOSVersionName();
Result<OSVersion> GetOSVersionName(const std::filesystem::path& os_release_path);

// Sleeps for `seconds` whole seconds.
void Debounce(int seconds);

// The working directory as the shell reports it ($PWD when it names the same
// directory as getcwd, else getcwd). Fails with the system's reason.
Result<std::string> WorkingDir();

struct Project {
    std::string cwd;   // working directory, empty when unknown
    std::string name;  // its last path component
};

// The working directory and its base name (the project name).
Project GetProject();

// Home directory of the account `username` from the user database. Fails
// with "user lookup for \"<name>\" failed: <cause>".
Result<std::string> UserHomeDir(const std::string& username);

// UserHomeDir(username) joined with ".config". $XDG_CONFIG_HOME plays no part.
Result<std::string> UserConfigDir(const std::string& username);

// The current user's configuration directory: $XDG_CONFIG_HOME (which must be
// absolute) or $HOME/.config. Errors: "path in $XDG_CONFIG_HOME is relative",
// "neither $XDG_CONFIG_HOME nor $HOME are defined".
Result<std::string> CurrentUserConfigDir();

}  // namespace zun::host
