#include "restore/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/files.hpp"
#include "restore/names.hpp"
#include "restore/swap.hpp"

namespace zun::restore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalFile = ".journal.json";

Journal decode(const nlohmann::json& doc, const fs::path& dir, const Project& project) {
    Journal j{.op = doc.at("op").get<std::string>(),
              .phase = doc.value("phase", std::string()),
              .name = doc.value("name", std::string()),
              .database = doc.at("database").get<std::string>(),
              .staged = doc.value("staged", std::string()),
              .retired = doc.value("retired", std::string()),
              .built = doc.value("built", std::string()),
              .target = doc.value("target", std::string()),
              .builtInode = doc.value("built_inode", std::uint64_t{0}),
              .byEntry = doc.value("by_entry", false)};
    for (const auto& entry : doc.value("entries", nlohmann::json::array())) {
        j.entries.push_back(SwapEntry{.name = entry.at("name").get<std::string>(),
                                      .newInode = entry.value("new_inode", std::uint64_t{0}),
                                      .oldInode = entry.value("old_inode", std::uint64_t{0})});
    }
    // Journals of earlier versions named the live directory implicitly.
    if (j.target.empty()) {
        if (doc.contains("filestore")) {
            j.target = doc.at("filestore").get<std::string>();
        } else if (j.op == kOpRestore) {
            j.target = DataDir(project.dir);
        } else if (!j.name.empty()) {
            j.target = dir / j.name;
        }
    }
    return j;
}

// Whether `path` names something strictly inside `root` without ".." or a
// symbolic link on the way from `root` (the last component may be anything).
bool inside(const fs::path& path, const fs::path& root) {
    if (!path.is_absolute() || path.lexically_normal() != path) return false;
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return false;
    fs::path walked = root;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        walked /= *it;
        if (std::next(it) == relative.end()) break;
        struct stat st;
        if (::lstat(walked.c_str(), &st) != 0) break;
        if (!S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// What makes `j` a journal zun did not write, or nothing.
std::optional<std::string> untrusted(const Journal& j, const fs::path& dir, const Project& project) {
    const fs::path data = DataDir(project.dir);
    const bool snapshotOp = j.op == kOpTake || j.op == kOpDelete;
    if (snapshotOp) {
        if (j.name.empty() || j.name.find('/') != std::string::npos || j.name.starts_with('.')) {
            return "the snapshot name is not one";
        }
        if (j.target != dir / j.name || j.built.parent_path() != dir || !inside(j.built, project.dir)) {
            return "its paths are not the snapshot's";
        }
        if (!IsUniqueDatabaseName(j.database, project.database, "snap")) {
            return "its database is not a snapshot of the project's";
        }
        return std::nullopt;
    }
    if (j.op != kOpRestore) return "it records no operation zun knows";
    if (j.phase != kPhasePrepare && j.phase != kPhaseSwap) return "it records no phase zun knows";
    if (j.database != project.database || !IsUniqueDatabaseName(j.staged, project.database, "restore") ||
        !IsUniqueDatabaseName(j.retired, project.database, "old")) {
        return "its databases are not the project's";
    }
    for (const SwapEntry& entry : j.entries) {
        if (!j.byEntry || entry.name.empty() || entry.name == "." || entry.name == ".." ||
            entry.name.find('/') != std::string::npos) {
            return "its entries are not names inside the live folder";
        }
    }
    const bool targetInData = j.target == data || inside(j.target, data);
    const bool builtBeside = j.built.parent_path() == dir || j.built.parent_path() == j.target.parent_path();
    if (!targetInData || !builtBeside || !inside(j.built, project.dir) || !inside(j.target, project.dir)) {
        return "its paths lie outside the project's folders";
    }
    return std::nullopt;
}

Status checkOwner(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {};  // gone: the read says so
    if (!S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file; it is left alone", path.string()));
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        return fail(errorf("{} is not the user's own private file; it is left alone", path.string()));
    }
    return {};
}

Status finishDelete(Server& server, const Journal& j) {
    const bool inPlace = InodeOf(j.target) != 0;
    if (inPlace && j.builtInode == 0) return {};  // cannot tell what was meant: keep the snapshot whole
    if (inPlace && InodeOf(j.target) == j.builtInode) {
        if (auto cleared = RemoveIfPresent(j.built); !cleared) return cleared;
        if (::renameat2(AT_FDCWD, j.target.c_str(), AT_FDCWD, j.built.c_str(), RENAME_NOREPLACE) != 0) {
            return fail(errorf("rename {}: {}", j.target.string(), errno_text(errno)));
        }
    } else if (inPlace) {
        // Another snapshot of that name took the place: it is not ours to drop.
        return RemoveIfPresent(j.built);
    }
    if (auto dropped = server.DropIfExists(j.database); !dropped) return dropped;
    return RemoveIfPresent(j.built);
}

Status undoTake(Server& server, const Journal& j) {
    const bool complete = j.builtInode == 0 ? InodeOf(j.target) != 0 : InodeOf(j.target) == j.builtInode;
    if (complete) return {};
    if (auto dropped = server.DropIfExists(j.database); !dropped) return dropped;
    return RemoveIfPresent(j.built);
}

Swap swapOf(const Journal& j) {
    return Swap{.database = j.database,
                .staged = j.staged,
                .retired = j.retired,
                .built = j.built,
                .target = j.target,
                .builtInode = j.builtInode,
                .byEntry = j.byEntry,
                .entries = j.entries};
}

}  // namespace

fs::path JournalPath(const fs::path& dir) { return dir / kJournalFile; }

Status WriteJournal(const fs::path& dir, const Journal& j) {
    nlohmann::ordered_json doc = {{"op", j.op},
                                  {"phase", j.phase},
                                  {"name", j.name},
                                  {"database", j.database},
                                  {"staged", j.staged},
                                  {"retired", j.retired},
                                  {"built", j.built.string()},
                                  {"target", j.target.string()},
                                  {"built_inode", j.builtInode}};
    if (j.byEntry) {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const SwapEntry& entry : j.entries) {
            entries.push_back({{"name", entry.name}, {"new_inode", entry.newInode}, {"old_inode", entry.oldInode}});
        }
        doc["by_entry"] = true;
        doc["entries"] = std::move(entries);
    }
    return host::WriteFileAtomic(JournalPath(dir), doc.dump(2) + "\n", 0600);
}

Status RemoveJournal(const fs::path& dir) {
    const fs::path path = JournalPath(dir);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(errorf("remove {}: {}", path.string(), errno_text(errno)));
    }
    return {};
}

Result<std::optional<Journal>> ReadJournal(const fs::path& dir, const Project& project) {
    const fs::path path = JournalPath(dir);
    if (auto owned = checkOwner(path); !owned) return fail(owned.error());
    auto text = host::ReadRegularFile(path);
    if (!text) {
        if (text.error().is(host::ErrNoSuchFile)) return std::optional<Journal>();
        return fail(text.error());
    }
    Journal journal;
    try {
        journal = decode(nlohmann::json::parse(*text), dir, project);
    } catch (const nlohmann::json::exception& e) {
        return fail(errorf("{}: {}", path.string(), e.what()));
    }
    if (auto why = untrusted(journal, dir, project)) {
        return fail(errorf("{} was not written by zun ({}); it is left alone", path.string(), *why));
    }
    return std::optional<Journal>(std::move(journal));
}

Status Settle(Server& server, const Journal& j) {
    for (const auto& name : {j.database, j.staged, j.retired}) {
        if (name.empty() || (j.op == kOpRestore && name == j.database)) continue;
        if (auto ended = server.EndStatementsNaming(name); !ended) return ended;
    }
    if (j.op == kOpTake) return undoTake(server, j);
    if (j.op == kOpDelete) return finishDelete(server, j);
    if (j.phase == kPhaseSwap) return FinishSwap(server, swapOf(j));
    return UndoSwap(server, swapOf(j));
}

}  // namespace zun::restore
