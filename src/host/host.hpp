#pragma once

// Host-side helpers shared by the commands: running host programs, files and
// directories, HTTP downloads, and facts about the machine and the user.
// None of them keeps state.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zun::host {

// --- host programs -------------------------------------------------------

// Runs `cmd` (looked up on PATH, no shell) with `args`, sharing this
// process's standard input, output and error, and waits for it.
// Fails with "failed to exec command <cause>", where the cause is the start
// failure or "exit status N" / "signal: <name>".
Status ShellCmd(const std::string& cmd, const std::vector<std::string>& args);

struct TerseOutput {
    std::string output;  // standard output and standard error, interleaved as written
    Status status;       // on failure "err: <cause>"
};

// Runs `cmd` with standard output and standard error captured together.
// Standard input is /dev/null. The captured bytes are returned on failure too.
// `environment` holds "NAME=value" entries set for the program on top of
// this process's environment.
TerseOutput ShellCmdTerse(const std::string& cmd, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment = {});

// --- files and directories -------------------------------------------------

// True unless examining `path` fails because it does not exist (permission
// denied and other failures count as existing).
bool Exists(const std::filesystem::path& path);

// True when some element of `list` equals `value`.
bool ExistsIn(const std::vector<std::string>& list, std::string_view value);

// Removes everything inside `dir`; `dir` itself stays.
// Errors: "error opening directory <cause>", "error reading directory names <cause>",
// "error removing directory <cause>".
Status RemoveContents(const std::filesystem::path& dir);

// RemoveContents(dir), then removes `dir`.
// Errors: "data files removal failed <cause>", "directory removal failed <cause>".
Status RMFull(const std::filesystem::path& dir);

// Writes `bytes` to `path` through a temporary file in the same directory and
// a rename, so readers see either the old or the new content, never half of
// it. A new file gets `mode` (before the umask); an existing file keeps its
// permission bits. Errors name the path and the system's reason.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The process umask, read without changing it.
mode_t CurrentUmask();

// --- downloads ---------------------------------------------------------------

// Called with the bytes received so far and the announced size (0 if unknown).
using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Receives the body in chunks; an error stops the transfer and is returned.
using BodySink = std::function<Status(std::string_view chunk)>;
// Called once when the final response has status 200, before any body chunk.
using OnOkFn = std::function<Status()>;

// HTTP GET with the client's defaults (redirects followed, no overall time
// limit). A status other than 200 fails with "bad status: 404 Not Found" and
// the body is never handed to `sink` (nor `on_ok` called). A transport failure
// is reported as `Get "<url>": <reason>`. Errors from `on_ok` or `sink` are
// returned unchanged.
Status HttpGet(const std::string& url, const OnOkFn& on_ok, const BodySink& sink,
               const ProgressFn& progress = {});

// HttpGet streaming the body to the open descriptor `fd`.
Status DownloadToFd(const std::string& url, int fd, const ProgressFn& progress = {});

// Downloads `url` to `filepath` (created or truncated, 0666 before the umask,
// only once the server answered 200) and prints "Downloaded file to <path>".
Status DownloadFile(const std::filesystem::path& filepath, const std::string& url);

// --- machine and user facts --------------------------------------------------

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

// Reads /etc/os-release. On an open failure prints
// "Error loading os-release file <cause>" on standard output and returns blanks.
OSVersion GetOSVersionName();
OSVersion GetOSVersionName(const std::filesystem::path& os_release_path);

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

// Home directory of the account `username` from the user database; on failure
// prints "user lookup for \"<name>\" failed: <cause>" on standard error and
// returns "".
std::string UserHomeDir(const std::string& username);

// UserHomeDir(username) joined with ".config" (just ".config" when the lookup
// failed). $XDG_CONFIG_HOME plays no part.
std::string UserConfigDir(const std::string& username);

// The current user's configuration directory: $XDG_CONFIG_HOME (which must be
// absolute) or $HOME/.config. Errors: "path in $XDG_CONFIG_HOME is relative",
// "neither $XDG_CONFIG_HOME nor $HOME are defined".
Result<std::string> CurrentUserConfigDir();

// Lexical path helpers with the semantics of Go's path/filepath:
// CleanPath("/a//b/../c/") is "/a/c", CleanPath("") is ".";
// BaseName("/a/b/") is "b", BaseName("") is "."; JoinPath skips empty
// elements and cleans the result (JoinPath("", "x") is "x").
std::string CleanPath(std::string_view path);
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view first, std::string_view second);

// Go-style %q quoting of a string: double quotes, backslash escapes.
std::string Quote(std::string_view text);

// `text` with ASCII letters upper-cased; other bytes unchanged.
std::string ToUpper(std::string_view text);

}  // namespace zun::host
