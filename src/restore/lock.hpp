#pragma once

// One command at a time changes a project's database or data: snapshots,
// backups and resets all take the same lock, <project>/.zun/.lock.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "host/fd.hpp"

namespace zun::restore {

// The text a command gets while another one holds the project lock.
inline constexpr std::string_view kProjectBusy = "another snapshot, backup or reset command is running in this project";

// An exclusive hold on `dir` (its file .lock), released when it goes.
class DirLock {
public:
    // Fails at once with `busy` when another process holds it.
    static Result<DirLock> Take(const std::filesystem::path& dir, std::string_view busy);

private:
    explicit DirLock(host::Fd fd) : fd_(std::move(fd)) {}
    host::Fd fd_;
};

// The project's lock, <projectDir>/.zun/.lock (the .zun folder is made when
// missing).
Result<DirLock> LockProject(const std::filesystem::path& projectDir);

}  // namespace zun::restore
