#include "snapshot/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "host/files.hpp"
#include "snapshot/copytree.hpp"
#include "snapshot/names.hpp"
#include "snapshot/server.hpp"
#include "snapshot/swap.hpp"

namespace zun::snapshot {

namespace fs = std::filesystem;

namespace {

fs::path dataDir(const Project& project) { return project.dir / "data"; }

Error pathError(std::string_view what, const fs::path& path, int code) {
    return errorf("{} {}: {}", what, path.string(), errno_text(code));
}

// The operation under way, written before its first change and removed after
// its last: what a killed run leaves here is finished or undone by the next.
struct Journal {
    std::string op{};     // "take", "restore" or "delete"
    std::string phase{};  // restore: "prepare" until both copies are built, then "swap"
    std::string name{};
    std::string database{};  // take, delete: the snapshot's database; restore: the live one
    std::string staged{};    // restore: the new database under its temporary name
    std::string retired{};   // restore: the name the old database gets
    std::string built{};     // restore: the new data directory; delete: the snapshot moved aside
    std::uint64_t builtInode = 0;
};

Status writeJournal(const fs::path& dir, const Journal& j) {
    return WriteJournal(dir, {{"op", j.op},
                              {"phase", j.phase},
                              {"name", j.name},
                              {"database", j.database},
                              {"staged", j.staged},
                              {"retired", j.retired},
                              {"built", j.built},
                              {"built_inode", j.builtInode}});
}

Result<std::optional<Journal>> readJournal(const fs::path& dir) {
    return ReadJournal(dir, [](const nlohmann::json& doc) {
        return Journal{.op = doc.at("op").get<std::string>(),
                       .phase = doc.at("phase").get<std::string>(),
                       .name = doc.at("name").get<std::string>(),
                       .database = doc.at("database").get<std::string>(),
                       .staged = doc.at("staged").get<std::string>(),
                       .retired = doc.at("retired").get<std::string>(),
                       .built = doc.at("built").get<std::string>(),
                       .builtInode = doc.at("built_inode").get<std::uint64_t>()};
    });
}

Status ensureSnapshotsDir(const fs::path& projectDir) {
    if (auto made = EnsureDir(projectDir / ".zun"); !made) return made;
    return EnsureDir(SnapshotsDir(projectDir));
}

// One operation: the lock, the connection, and the recovery of a killed run.
struct Session {
    const Project& project;
    fs::path dir;
    DirLock lock;
    Server server;

    static Result<Session> Begin(const Project& project) {
        if (auto made = ensureSnapshotsDir(project.dir); !made) return fail(made.error());
        const fs::path dir = SnapshotsDir(project.dir);
        auto lock = DirLock::Take(dir, "another snapshot command is running in this project");
        if (!lock) return fail(lock.error());
        auto server = Server::Open(project.server);
        if (!server) return fail(server.error());
        Session session{project, dir, std::move(*lock), std::move(*server)};
        if (auto recovered = session.recover(); !recovered) {
            return fail(
                wrap(recovered.error(), "cannot finish the interrupted snapshot operation: {}", recovered.error()));
        }
        return session;
    }

    Status recover() {
        auto journal = readJournal(dir);
        if (!journal) return fail(journal.error());
        if (!*journal) return {};
        const Journal& j = **journal;
        for (const auto& name : {j.database, j.staged, j.retired}) {
            if (name.empty() || (j.op == "restore" && name == j.database)) continue;
            if (auto ended = server.EndStatementsNaming(name); !ended) return ended;
        }
        if (j.op == "take") return undoTake(j);
        if (j.op == "restore") return j.phase == "swap" ? finishRestore(j) : undoRestore(j);
        if (j.op == "delete") return finishDelete(j);
        return RemoveJournal(dir);
    }

    // A take is complete once its manifest is in place; otherwise its
    // database goes.
    Status undoTake(const Journal& j) {
        auto manifest = ReadManifest(dir / j.name);
        if (!manifest || manifest->Database != j.database) {
            if (auto dropped = server.DropIfExists(j.database); !dropped) return dropped;
        }
        return RemoveJournal(dir);
    }

    Swap swapOf(const Journal& j) const {
        return Swap{.database = j.database,
                    .staged = j.staged,
                    .retired = j.retired,
                    .built = j.built,
                    .target = dataDir(project),
                    .builtInode = j.builtInode};
    }

    Status undoRestore(const Journal& j) {
        if (auto undone = UndoSwap(server, swapOf(j)); !undone) return undone;
        return RemoveJournal(dir);
    }

    // Both copies were complete: what is left of the swap is done now.
    Status finishRestore(const Journal& j) {
        if (auto finished = FinishSwap(server, swapOf(j)); !finished) return finished;
        return RemoveJournal(dir);
    }

    Status finishDelete(const Journal& j) {
        if (auto dropped = server.DropIfExists(j.database); !dropped) return dropped;
        if (auto removed = RemoveIfPresent(j.built); !removed) return removed;
        return RemoveJournal(dir);
    }
};

Result<Manifest> existing(const fs::path& dir, const std::string& name) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    auto manifest = ReadManifest(dir / name);
    if (!manifest) {
        if (manifest.error().is(host::ErrNoSuchFile)) return fail(errorf("no snapshot named {}", name));
        return fail(manifest.error());
    }
    return manifest;
}

// Copies the project's data directory into <built>/data.
Result<CopyStats> copyDataDir(const fs::path& from, const fs::path& built) {
    struct stat st;
    mode_t mode = 0755;
    const bool present = ::stat(from.c_str(), &st) == 0;
    if (present) mode = st.st_mode & 07777;
    const fs::path to = built / "data";
    if (::mkdir(to.c_str(), 0700) != 0) return fail(pathError("mkdir", to, errno));
    CopyStats stats;
    if (present) {
        auto copied = CopyTree(from, to, DataDirOptions());
        if (!copied) return fail(copied.error());
        stats = *copied;
    }
    if (::chmod(to.c_str(), mode) != 0) return fail(pathError("chmod", to, errno));
    return stats;
}

Result<Manifest> takeInto(Session& s, const std::string& name, const fs::path& built) {
    const Project& project = s.project;
    Journal journal{.op = "take", .name = name, .database = UniqueDatabaseName(project.database, "snap")};
    if (auto written = writeJournal(s.dir, journal); !written) return fail(written.error());

    // The database first: files Odoo wrote before a commit that refers to
    // them are then in the copy below as well.
    if (auto copied = s.server.Copy(project.database, journal.database); !copied) {
        return fail(wrap(copied.error(), "cannot copy database {}: {}", project.database, copied.error()));
    }
    if (auto closed = s.server.CloseToConnections(journal.database); !closed) return fail(closed.error());
    auto size = s.server.Size(journal.database);
    if (!size) return fail(size.error());
    auto stats = copyDataDir(dataDir(project), built);
    if (!stats) return fail(wrap(stats.error(), "cannot copy the data directory: {}", stats.error()));

    Manifest manifest{.Name = name,
                      .Time = TimeText(std::chrono::system_clock::now()),
                      .Database = journal.database,
                      .SourceDatabase = project.database,
                      .DatabaseSize = *size,
                      .FileCount = stats->files,
                      .OdooVersion = project.odooVersion};
    if (auto written = WriteManifest(built, manifest); !written) return fail(written.error());
    if (auto moved = host::MoveIntoPlace(built, s.dir / name, 0755); !moved) return fail(moved.error());
    if (auto removed = RemoveJournal(s.dir); !removed) return fail(removed.error());
    return manifest;
}

Result<Manifest> restoreFrom(Session& s, const Manifest& manifest) {
    const Project& project = s.project;
    auto exists = s.server.Exists(manifest.Database);
    if (!exists) return fail(exists.error());
    if (!*exists) {
        return fail(
            errorf("the database {} of snapshot {} is missing from the server", manifest.Database, manifest.Name));
    }
    auto built = host::MakeBuildDir(s.dir / "restore");
    if (!built) return fail(built.error());
    Journal journal{.op = "restore",
                    .phase = "prepare",
                    .name = manifest.Name,
                    .database = project.database,
                    .staged = UniqueDatabaseName(project.database, "restore"),
                    .retired = UniqueDatabaseName(project.database, "old"),
                    .built = built->string(),
                    .builtInode = InodeOf(*built)};
    auto undo = [&](const Error& error) -> Result<Manifest> {
        (void)s.undoRestore(journal);
        return fail(error);
    };
    if (auto written = writeJournal(s.dir, journal); !written) return undo(written.error());

    if (auto copied = s.server.Copy(manifest.Database, journal.staged); !copied) {
        return undo(wrap(copied.error(), "cannot copy database {}: {}", manifest.Database, copied.error()));
    }
    const fs::path source = s.dir / manifest.Name / "data";
    if (auto copied = CopyTree(source, *built, DataDirOptions()); !copied) {
        return undo(wrap(copied.error(), "cannot copy the data directory: {}", copied.error()));
    }
    struct stat st;
    if (::stat(source.c_str(), &st) == 0) (void)::chmod(built->c_str(), st.st_mode & 07777);

    // From here on the restore goes forward, now or in the next run.
    journal.phase = "swap";
    if (auto written = writeJournal(s.dir, journal); !written) return undo(written.error());
    if (auto finished = s.finishRestore(journal); !finished) {
        // Before the databases were swapped the old state is kept; after it,
        // the next run finishes the restore.
        auto staged = s.server.Exists(journal.staged);
        if (staged && *staged) (void)s.undoRestore(journal);
        return fail(finished.error());
    }
    return manifest;
}

}  // namespace

fs::path SnapshotsDir(const fs::path& projectDir) { return projectDir / ".zun" / "snapshots"; }

Result<std::vector<Manifest>> List(const fs::path& projectDir) {
    const fs::path dir = SnapshotsDir(projectDir);
    std::vector<Manifest> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return found;
        return fail(errorf("cannot read {}: {}", dir.string(), ec.message()));
    }
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!CheckName(name) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        auto manifest = ReadManifest(entry.path());
        if (manifest && manifest->Name == name) found.push_back(std::move(*manifest));
    }
    std::sort(found.begin(), found.end(),
              [](const Manifest& a, const Manifest& b) { return std::tie(a.Time, a.Name) < std::tie(b.Time, b.Name); });
    return found;
}

Result<Manifest> Take(const Project& project, const std::string& name) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    auto session = Session::Begin(project);
    if (!session) return fail(session.error());
    struct stat st;
    if (::lstat((session->dir / name).c_str(), &st) == 0) return fail(errorf("snapshot {} already exists", name));
    auto built = host::MakeBuildDir(session->dir / name);
    if (!built) return fail(built.error());
    auto taken = takeInto(*session, name, *built);
    if (!taken) {
        (void)session->recover();
        (void)RemoveIfPresent(*built);
    }
    return taken;
}

Result<Manifest> Restore(const Project& project, const std::string& name) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    auto session = Session::Begin(project);
    if (!session) return fail(session.error());
    auto manifest = existing(session->dir, name);
    if (!manifest) return fail(manifest.error());
    return restoreFrom(*session, *manifest);
}

Status Delete(const Project& project, const std::string& name) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    auto session = Session::Begin(project);
    if (!session) return fail(session.error());
    auto manifest = existing(session->dir, name);
    if (!manifest) return fail(manifest.error());
    const fs::path trash = session->dir / (".deleting-" + name);
    if (auto cleared = RemoveIfPresent(trash); !cleared) return cleared;
    Journal journal{.op = "delete", .name = name, .database = manifest->Database, .built = trash.string()};
    if (auto written = writeJournal(session->dir, journal); !written) return fail(written.error());
    // Out of the listing in one step, then the rest.
    if (::renameat2(AT_FDCWD, (session->dir / name).c_str(), AT_FDCWD, trash.c_str(), RENAME_NOREPLACE) != 0) {
        const int code = errno;
        (void)RemoveJournal(session->dir);
        return fail(pathError("rename", session->dir / name, code));
    }
    return session->finishDelete(journal);
}

}  // namespace zun::snapshot
