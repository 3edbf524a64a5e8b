#pragma once

// A filestore written into a backup zip, file by file as filestore/<path>.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "backup/backup.hpp"
#include "backup/zip.hpp"
#include "common/error.hpp"

namespace zun::backup {

// Adds every regular file under `root` (none when there is no such
// directory). Odoo's garbage collection removes files while a backup runs:
// a file gone between the listing and its reading is left out and handed to
// `vanished`, as a snapshot's copy leaves it out.
Result<std::int64_t> AddFilestore(ZipWriter& zip, const std::filesystem::path& root, const Progress& progress,
                                  const std::function<void(const std::filesystem::path&)>& vanished);

}  // namespace zun::backup
