#pragma once

// Files and directories: existence, removal and atomic replacement.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace zun::host {

// True unless examining `path` fails because it does not exist (permission
// denied and other failures count as existing).
bool Exists(const std::filesystem::path& path);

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

}  // namespace zun::host
