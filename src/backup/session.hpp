#pragma once

// What take, restore and the store of backups share inside this library:
// the session every changing command begins with, and the names of the
// files a backup leaves while it is being written.

#include <string_view>

#include "backup/backup.hpp"
#include "common/error.hpp"
#include "restore/session.hpp"

namespace zun::backup {

// Backups being written: <backups>/.tmp-<name>-XXXXXX.
inline constexpr std::string_view kTempPrefix = ".tmp-";
// A finished backup: <backups>/<name>.zip.
inline constexpr std::string_view kSuffix = ".zip";

// Makes the backups folder, takes the project lock, settles what killed runs
// left (journals, half-written backups).
Result<restore::Session> BeginSession(const Project& project);

}  // namespace zun::backup
