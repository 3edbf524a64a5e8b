#include "snapshot/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "host/files.hpp"
#include "restore/copytree.hpp"
#include "restore/names.hpp"
#include "restore/session.hpp"
#include "restore/swap.hpp"
#include "snapshot/names.hpp"

namespace zun::snapshot {

namespace fs = std::filesystem;

using restore::Journal;
using restore::Session;

namespace {

Error pathError(std::string_view what, const fs::path& path, int code) {
    return errorf("{} {}: {}", what, path.string(), errno_text(code));
}

// The lock, the server and the recovery of killed runs, with the snapshots
// folder made.
Result<Session> begin(const Project& project) {
    if (auto made = restore::EnsureRealDir(project.dir / ".zun"); !made) return fail(made.error());
    if (auto made = restore::EnsureRealDir(SnapshotsDir(project.dir)); !made) return fail(made.error());
    return Session::Begin(project);
}

Result<Manifest> existing(const fs::path& dir, const std::string& name) {
    auto manifest = ReadManifest(dir / name);
    if (!manifest) {
        if (manifest.error().is(host::ErrNoSuchFile)) return fail(errorf("no snapshot named {}", name));
        return fail(manifest.error());
    }
    return manifest;
}

// Copies the project's data directory into <built>/data.
Result<restore::CopyStats> copyDataDir(const fs::path& from, const fs::path& built) {
    struct stat st;
    mode_t mode = 0755;
    const bool present = ::stat(from.c_str(), &st) == 0;
    if (present) mode = st.st_mode & 07777;
    const fs::path to = built / "data";
    if (::mkdir(to.c_str(), 0700) != 0) return fail(pathError("mkdir", to, errno));
    restore::CopyStats stats;
    if (present) {
        auto copied = restore::CopyTree(from, to, restore::DataDirOptions());
        if (!copied) return fail(copied.error());
        stats = *copied;
    }
    if (::chmod(to.c_str(), mode) != 0) return fail(pathError("chmod", to, errno));
    return stats;
}

Result<Manifest> takeInto(Session& s, const Journal& journal) {
    const Project& project = s.project();
    const fs::path dir = SnapshotsDir(project.dir);
    if (auto written = s.Record(dir, journal); !written) return fail(written.error());
    auto server = s.server();
    if (!server) return fail(server.error());

    // The database first: files Odoo wrote before a commit that refers to
    // them are then in the copy below as well.
    if (auto copied = (*server)->Copy(project.database, journal.database); !copied) {
        return fail(wrap(copied.error(), "cannot copy database {}: {}", project.database, copied.error()));
    }
    if (auto closed = (*server)->CloseToConnections(journal.database); !closed) return fail(closed.error());
    auto size = (*server)->Size(journal.database);
    if (!size) return fail(size.error());
    auto stats = copyDataDir(restore::DataDir(project.dir), journal.built);
    if (!stats) return fail(wrap(stats.error(), "cannot copy the data directory: {}", stats.error()));

    Manifest manifest{.Name = journal.name,
                      .Time = TimeText(std::chrono::system_clock::now()),
                      .Database = journal.database,
                      .SourceDatabase = project.database,
                      .DatabaseSize = *size,
                      .FileCount = stats->files,
                      .OdooVersion = project.odooVersion};
    if (auto written = WriteManifest(journal.built, manifest); !written) return fail(written.error());
    if (auto moved = host::MoveIntoPlace(journal.built, journal.target, 0755); !moved) return fail(moved.error());
    if (auto removed = restore::RemoveJournal(dir); !removed) return fail(removed.error());
    return manifest;
}

Result<Manifest> restoreFrom(Session& s, const Manifest& manifest) {
    const Project& project = s.project();
    const fs::path dir = SnapshotsDir(project.dir);
    auto server = s.server();
    if (!server) return fail(server.error());
    auto exists = (*server)->Exists(manifest.Database);
    if (!exists) return fail(exists.error());
    if (!*exists) {
        return fail(
            errorf("the database {} of snapshot {} is missing from the server", manifest.Database, manifest.Name));
    }
    auto built = host::MakeBuildDir(dir / "restore");
    if (!built) return fail(built.error());
    Journal journal{.op = std::string(restore::kOpRestore),
                    .phase = std::string(restore::kPhasePrepare),
                    .name = manifest.Name,
                    .database = project.database,
                    .staged = restore::UniqueDatabaseName(project.database, "restore"),
                    .retired = restore::UniqueDatabaseName(project.database, "old"),
                    .built = *built,
                    .target = restore::DataDir(project.dir),
                    .builtInode = restore::InodeOf(*built)};
    auto undo = [&](const Error& error) -> Result<Manifest> {
        journal.phase = restore::kPhasePrepare;
        (void)s.Settle(dir, journal);
        return fail(error);
    };
    if (auto written = s.Record(dir, journal); !written) return undo(written.error());

    if (auto copied = (*server)->Copy(manifest.Database, journal.staged); !copied) {
        return undo(wrap(copied.error(), "cannot copy database {}: {}", manifest.Database, copied.error()));
    }
    const fs::path source = dir / manifest.Name / "data";
    if (auto copied = restore::CopyTree(source, *built, restore::DataDirOptions()); !copied) {
        return undo(wrap(copied.error(), "cannot copy the data directory: {}", copied.error()));
    }
    struct stat st;
    if (::stat(source.c_str(), &st) == 0) (void)::chmod(built->c_str(), st.st_mode & 07777);

    // From here on the restore goes forward, now or in the next run.
    journal.phase = restore::kPhaseSwap;
    if (auto written = s.Record(dir, journal); !written) return undo(written.error());
    if (auto finished = s.Settle(dir, journal); !finished) {
        // Before the databases were swapped the old state is kept; after it,
        // the next run finishes the restore.
        auto staged = (*server)->Exists(journal.staged);
        if (staged && *staged) return undo(finished.error());
        return fail(finished.error());
    }
    return manifest;
}

}  // namespace

Result<std::vector<Manifest>> List(const fs::path& projectDir) {
    const fs::path dir = SnapshotsDir(projectDir);
    std::vector<Manifest> found;
    auto entries = restore::FolderEntries(dir);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
        const std::string name = entry.path().filename().string();
        std::error_code ec;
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
    auto session = begin(project);
    if (!session) return fail(session.error());
    const fs::path dir = SnapshotsDir(project.dir);
    struct stat st;
    if (::lstat((dir / name).c_str(), &st) == 0) return fail(errorf("snapshot {} already exists", name));
    // The copy keeps links as links: of a filestore that is a link it would
    // keep the link alone, not the files.
    auto filestore = restore::FilestoreSource(project.dir, project.database);
    if (!filestore) return fail(filestore.error());
    if (*filestore != restore::DataDir(project.dir) / "filestore" / project.database) {
        return fail(
            errorf("data/filestore/{} is a symbolic link: a snapshot would keep the link, not the files; "
                   "put the directory in its place",
                   project.database));
    }
    auto built = host::MakeBuildDir(dir / name);
    if (!built) return fail(built.error());
    const Journal journal{.op = std::string(restore::kOpTake),
                          .name = name,
                          .database = restore::UniqueDatabaseName(project.database, "snap"),
                          .built = *built,
                          .target = dir / name,
                          .builtInode = restore::InodeOf(*built)};
    auto taken = takeInto(*session, journal);
    if (!taken) {
        (void)session->SettleLeft(dir);
        (void)restore::RemoveIfPresent(*built);
    }
    return taken;
}

Result<Manifest> Restore(const Project& project, const std::string& name) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    auto session = begin(project);
    if (!session) return fail(session.error());
    auto manifest = existing(SnapshotsDir(project.dir), name);
    if (!manifest) return fail(manifest.error());
    return restoreFrom(*session, *manifest);
}

Status Delete(const Project& project, const std::string& name) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    auto session = begin(project);
    if (!session) return fail(session.error());
    const fs::path dir = SnapshotsDir(project.dir);
    auto manifest = existing(dir, name);
    if (!manifest) return fail(manifest.error());
    const fs::path trash = dir / (".deleting-" + name);
    if (auto cleared = restore::RemoveIfPresent(trash); !cleared) return cleared;
    const Journal journal{.op = std::string(restore::kOpDelete),
                          .name = name,
                          .database = manifest->Database,
                          .built = trash,
                          .target = dir / name,
                          .builtInode = restore::InodeOf(dir / name)};
    if (auto written = session->Record(dir, journal); !written) return fail(written.error());
    // Out of the listing in one step, then the rest.
    if (::renameat2(AT_FDCWD, journal.target.c_str(), AT_FDCWD, trash.c_str(), RENAME_NOREPLACE) != 0) {
        const int code = errno;
        (void)restore::RemoveJournal(dir);
        return fail(pathError("rename", journal.target, code));
    }
    return session->Settle(dir, journal);
}

}  // namespace zun::snapshot
