#include "restore/session.hpp"

namespace zun::restore {

namespace fs = std::filesystem;

Result<Session> Session::Begin(const Project& project) {
    auto lock = LockProject(project.dir);
    if (!lock) return fail(lock.error());
    Session session(project, std::move(*lock));
    for (const fs::path& dir : {SnapshotsDir(project.dir), BackupsDir(project.dir)}) {
        if (auto settled = session.SettleLeft(dir); !settled) {
            return fail(wrap(settled.error(), "cannot finish the interrupted operation: {}", settled.error()));
        }
    }
    return session;
}

Result<Server*> Session::server() {
    if (!server_) {
        auto opened = project_->openServer ? project_->openServer(project_->server) : OpenServer(project_->server);
        if (!opened) return fail(opened.error());
        server_ = std::move(*opened);
    }
    return server_.get();
}

Status Session::Record(const fs::path& dir, const Journal& journal) { return WriteJournal(dir, journal); }

Status Session::Settle(const fs::path& dir, const Journal& journal) {
    auto connected = server();
    if (!connected) return fail(connected.error());
    if (auto settled = restore::Settle(**connected, journal); !settled) return settled;
    return RemoveJournal(dir);
}

Status Session::SettleLeft(const fs::path& dir) {
    auto journal = ReadJournal(dir, *project_);
    if (!journal) return fail(journal.error());
    if (!*journal) return {};
    return Settle(dir, **journal);
}

}  // namespace zun::restore
