#pragma once

// Files and directories: existence, bounded reads, removal and atomic
// replacement.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "host/fd.hpp"

namespace zun::host {

// The cause of a read of a file that does not exist.
extern const Error ErrNoSuchFile;

// Configuration and project files are small; anything larger is refused.
inline constexpr std::size_t kMaxReadSize = 1024 * 1024;

// True unless examining `path` fails because it does not exist (permission
// denied and other failures count as existing).
bool Exists(const std::filesystem::path& path);

// The contents of `path`, which must be a regular file (after following
// links) of at most `limit` bytes. A FIFO, a device or a directory is
// refused without waiting on it. Errors: "open <path>: <reason>" (wrapping
// ErrNoSuchFile when it does not exist), "read <path>: not a regular file",
// "read <path>: larger than <limit> bytes", "read <path>: <reason>".
Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t limit = kMaxReadSize);

// Removes everything inside `dir`; `dir` itself stays.
// Errors: "error opening directory <cause>", "error reading directory names <cause>",
// "error removing directory <cause>".
Status RemoveContents(const std::filesystem::path& dir);

// RemoveContents(dir), then removes `dir`.
// Errors: "data files removal failed <cause>", "directory removal failed <cause>".
Status RemoveTree(const std::filesystem::path& dir);

struct WriteOptions {
    // When set, the file must lie inside this directory and no directory
    // between the two may be a symbolic link: a project that arrives with
    // conf -> /etc must not make us write into /etc.
    std::filesystem::path beneath;
    // An existing file keeps its permission bits unless this is false (files
    // holding secrets always get `mode`).
    bool keepExistingMode = true;
};

// Writes `bytes` to `path` through a temporary file in the same directory and
// a rename, so readers see either the old or the new content, never half of
// it. A symbolic link at `path` is replaced by the new file, never written
// through. A new file gets `mode` (before the umask). The temporary file is
// private (0600) until the final mode is set just before the rename, is
// removed when SIGINT, SIGTERM or SIGHUP arrives meanwhile, and temporaries
// of the same file left by a killed run are removed. Errors name the path
// and the system's reason.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                       const WriteOptions& options = {});

// Names of temporaries WriteFileAtomic makes for `name`: ".<name>.tmp-".
std::string TempPrefix(std::string_view name);

// Building a directory tree out of sight: MakeBuildDir creates an empty
// private directory beside `final` (".zun-tmp-<name>-<pid>-XXXXXX"), the
// caller fills it, and MoveIntoPlace renames it to `final` in one step, so
// `final` either does not exist or is complete. Build directories left by
// runs that are gone are removed by the next MakeBuildDir in that parent.
Result<std::filesystem::path> MakeBuildDir(const std::filesystem::path& final);
// Gives `built` the mode `mode` (before the umask) and renames it to
// `final`, which must not exist: "rename <final>: File exists" otherwise.
Status MoveIntoPlace(const std::filesystem::path& built, const std::filesystem::path& final, mode_t mode);
// True for the names MakeBuildDir gives (never a project or a checkout).
bool IsBuildDirName(std::string_view name);

// The process umask, read without changing it.
mode_t CurrentUmask();

// A private file without a name in $TMPDIR (else /var/tmp, on disk where
// /tmp may be memory), open for reading and writing: nothing is left to
// remove on any way out. For output too large or too slow for a pipe.
Result<Fd> AnonymousTempFile();

// The first `limit` bytes of the file open as `fd`, read from its start.
Result<std::string> ReadFromStart(int fd, std::size_t limit);

}  // namespace zun::host
