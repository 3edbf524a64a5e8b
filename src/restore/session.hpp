#pragma once

// One operation on a project's database or data: the project lock held for
// its length, the connection to the database server (opened when first
// needed), and, before anything else, the journals that killed runs left in
// the project's snapshot and backup folders finished or undone. So a snapshot
// never starts over a half-done backup restore, nor the other way round.

#include <filesystem>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "restore/journal.hpp"
#include "restore/lock.hpp"
#include "restore/project.hpp"
#include "restore/server.hpp"

namespace zun::restore {

class Session {
public:
    // Takes the project lock and settles every journal left; fails with
    // kProjectBusy while another command holds the lock.
    static Result<Session> Begin(const Project& project);

    const Project& project() const { return *project_; }

    // The database server, connected on the first call.
    Result<Server*> server();

    // Records `journal` as the operation under way in `dir`.
    Status Record(const std::filesystem::path& dir, const Journal& journal);

    // Finishes or undoes `journal`, then removes it from `dir`.
    Status Settle(const std::filesystem::path& dir, const Journal& journal);

    // Finishes or undoes whatever journal `dir` holds.
    Status SettleLeft(const std::filesystem::path& dir);

private:
    Session(const Project& project, DirLock lock) : project_(&project), lock_(std::move(lock)) {}

    const Project* project_;
    DirLock lock_;
    std::unique_ptr<Server> server_;
};

}  // namespace zun::restore
