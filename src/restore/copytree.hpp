#pragma once

// Copying a project's data directory in seconds: each regular file is cloned
// (a reflink shares the blocks until either side changes them), else hard
// linked where files are never changed in place, else copied.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.hpp"

namespace zun::restore {

struct CopyOptions {
    bool reflink = true;  // try the FICLONE ioctl first
    // Whether a file at this path (relative to the source root) may be a hard
    // link to the source. Only files nobody rewrites in place qualify: a
    // change through either name would change the other.
    std::function<bool(const std::filesystem::path&)> mayLink;
};

struct CopyStats {
    std::int64_t files = 0;  // regular files, however made
    std::int64_t reflinked = 0;
    std::int64_t linked = 0;
    std::int64_t copied = 0;
    std::int64_t bytes = 0;  // size of the regular files
};

// True for the files of Odoo's filestore (filestore/<db>/<xx>/<sha1>): Odoo
// writes each once under the name of its checksum and never changes it.
bool IsFilestoreFile(const std::filesystem::path& relative);

// The options used for data directories: reflinks, then hard links for
// filestore files, then copies.
CopyOptions DataDirOptions();

// Copies the tree under `source` into the existing empty directory `target`:
// directories (with their modes), regular files (modes and modification
// times), symbolic links as links. Other kinds of file (sockets, FIFOs,
// devices) are skipped. Links are never followed. Errors name the path and
// the system's reason.
Result<CopyStats> CopyTree(const std::filesystem::path& source, const std::filesystem::path& target,
                           const CopyOptions& options);

}  // namespace zun::restore
