#include "odoo/sources.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

#include "config/branches.hpp"
#include "host/files.hpp"
#include "host/process.hpp"
#include "odoo/discovery.hpp"

namespace zun::odoo {
namespace {

namespace fs = std::filesystem;

// --- running git

// A git step whose output only matters when it fails.
Status gitQuiet(const fs::path& store, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", store.string()});
    auto ran = host::ShellCmdTerse("git", args);
    if (ran.status) return {};
    std::string output = ran.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    if (output.empty()) return ran.status;
    return fail(wrap(ran.status.error(), "{} ({})", output, ran.status.error()));
}

// A git step the user watches (fetch, checkout, gc): its progress is shown.
Status gitShown(const fs::path& store, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", store.string()});
    return host::ShellCmdOnStderr("git", args);
}

// git's answer on standard output and standard error together, "" when it fails.
std::string gitAnswer(const fs::path& store, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", store.string()});
    auto ran = host::ShellCmdTerse("git", args);
    return ran.status ? ran.output : std::string();
}

// --- the lock of the stores

// An exclusive flock on the repositories directory itself for one store
// operation (no lock file to leave behind); the kernel releases it when the
// process ends, however it ends.
class StoreLock {
public:
    static Result<StoreLock> take(const fs::path& repoDir) {
        const int fd = ::open(repoDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(errorf("open {}: {}", repoDir.string(), errno_text(errno)));
        // A run that was just killed may hold the lock a moment longer,
        // while its last child exits: tried again for up to two seconds.
        int code = 0;
        for (int tries = 20; tries > 0; --tries) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return StoreLock(fd);
            code = errno;
            if (code != EWOULDBLOCK) break;
            ::usleep(100'000);
        }
        ::close(fd);
        if (code == EWOULDBLOCK) {
            return fail(errorf("another zun command is changing the Odoo sources in {}", repoDir.string()));
        }
        return fail(errorf("lock {}: {}", repoDir.string(), errno_text(code)));
    }
    StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StoreLock& operator=(StoreLock&&) = delete;
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit StoreLock(int fd) : fd_(fd) {}
    int fd_;
};

// --- packs, to tell what a fetch brought

struct Pack {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
};

// The object count of a version 2 pack index: the last entry of its fan-out table.
std::uint64_t indexedObjects(const fs::path& idx) {
    std::ifstream in(idx, std::ios::binary);
    std::array<unsigned char, 8 + 256 * 4> header{};
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
    if (header[0] != 0xff || header[1] != 't' || header[2] != 'O' || header[3] != 'c') return 0;
    const unsigned char* last = header.data() + 8 + 255 * 4;
    return (std::uint64_t{last[0]} << 24) | (std::uint64_t{last[1]} << 16) | (std::uint64_t{last[2]} << 8) | last[3];
}

std::map<std::string, Pack> packsOf(const fs::path& store) {
    std::map<std::string, Pack> packs;
    std::error_code ec;
    for (fs::directory_iterator it(store / "objects" / "pack", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".pack") continue;
        Pack pack;
        std::error_code sizeError;
        pack.bytes = fs::file_size(path, sizeError);
        fs::path idx = path;
        pack.objects = indexedObjects(idx.replace_extension(".idx"));
        packs.emplace(path.filename().string(), pack);
    }
    return packs;
}

Transfer added(const std::map<std::string, Pack>& before, const std::map<std::string, Pack>& after) {
    Transfer transfer;
    for (const auto& [name, pack] : after) {
        if (before.contains(name)) continue;
        transfer.objects += pack.objects;
        transfer.bytes += pack.bytes;
    }
    return transfer;
}

// --- the store and what killed runs leave in it

// git's lock files and the .keep files of packs being received: stale when
// found under our own lock, and in the way of the next git run (a kept pack
// would also hold its objects against pruning).
void removeStaleLocks(const fs::path& store) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (it->is_directory(ec)) {
            // A checkout's own locks (index.lock of the user's git status)
            // are its business; an abandoned worktree goes whole in recover.
            if (path == store / "objects" || path == store / "worktrees") it.disable_recursion_pending();
        } else if (path.extension() == ".lock") {
            stale.push_back(path);
        }
    }
    for (fs::directory_iterator it(store / "objects" / "pack", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".keep") stale.push_back(it->path());
    }
    for (const auto& path : stale) ::unlink(path.c_str());
}

// The checkouts under `repoDir` that are worktrees of `store` (their .git
// file names a directory inside it).
std::vector<std::string> worktreesOf(const fs::path& repoDir, std::string_view repo, const fs::path& store) {
    std::vector<std::string> found;
    auto codes = ListBranchCodes(repoDir);
    if (!codes) return found;
    const std::string prefix = "gitdir: " + store.string() + "/";
    for (const auto& code : *codes) {
        const fs::path checkout = repoDir / code / std::string(repo);
        auto text = host::ReadRegularFile(checkout / ".git", 4096);
        if (text && text->starts_with(prefix)) found.push_back(checkout.string());
    }
    return found;
}

// `git worktree add` locks a new worktree until it is complete, so a killed
// add leaves a lock that keeps `worktree prune` away. Lifted only for
// worktrees that were being built in a build directory that is gone now.
void unlockAbandonedWorktrees(const fs::path& store) {
    std::error_code ec;
    for (fs::directory_iterator it(store / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
        auto gitdir = host::ReadRegularFile(it->path() / "gitdir", 4096);
        if (!gitdir) continue;
        std::string target = *gitdir;
        while (!target.empty() && target.back() == '\n') target.pop_back();
        const fs::path built = fs::path(target).parent_path().parent_path();
        if (host::IsBuildDirName(built.filename().string()) && !host::Exists(built)) {
            ::unlink((it->path() / "locked").c_str());
        }
    }
}

// Brings a store back to a known state after whatever happened to the last
// run: stale locks gone, every checkout's registration pointing at it (a run
// killed between renaming a checkout into place and telling the store), and
// registrations of build directories that are gone dropped.
Status recover(const fs::path& repoDir, std::string_view repo, const fs::path& store) {
    removeStaleLocks(store);
    unlockAbandonedWorktrees(store);
    std::vector<std::string> checkouts = worktreesOf(repoDir, repo, store);
    if (!checkouts.empty()) {
        checkouts.insert(checkouts.begin(), {"worktree", "repair"});
        if (auto repaired = gitQuiet(store, checkouts); !repaired) {
            return fail(wrap(repaired.error(), "repair worktrees of {}: {}", store.string(), repaired.error()));
        }
    }
    if (auto pruned = gitQuiet(store, {"worktree", "prune"}); !pruned) {
        return fail(wrap(pruned.error(), "prune worktrees of {}: {}", store.string(), pruned.error()));
    }
    return {};
}

// The store of `repo`, made (built aside, renamed into place) when missing,
// fetching from `url`. Returned as its real path, the form git writes into
// worktree files.
Result<fs::path> ensureStore(const fs::path& repoDir, const Source& source) {
    const fs::path store = StorePath(repoDir, source.repo);
    if (!host::Exists(store)) {
        const fs::path root = StoreRoot(repoDir);
        if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
            return fail(errorf("mkdir {}: {}", root.string(), errno_text(errno)));
        }
        auto built = host::MakeBuildDir(store);
        if (!built) return fail(built.error());
        // The remote gets its address below and no fetch refspec: each
        // version adds the one of its own branch, so that a plain fetch
        // never brings every branch of the repository.
        Status made = gitQuiet(*built, {"init", "--quiet", "--bare"});
        if (made) made = host::MoveIntoPlace(*built, store, 0755);
        if (!made) {
            (void)host::RemoveTree(*built);
            return fail(wrap(made.error(), "create {}: {}", store.string(), made.error()));
        }
    }
    std::error_code ec;
    fs::path real = fs::canonical(store, ec);
    if (ec) return fail(errorf("open {}: {}", store.string(), ec.message()));
    // Set on every run: the clone address may have changed since the store
    // was made. A value, never an option, even when it starts with "-".
    if (auto set = gitQuiet(real, {"config", "remote.origin.url", source.url}); !set) {
        return fail(wrap(set.error(), "configure {}: {}", store.string(), set.error()));
    }
    return real;
}

// Fetches the one branch, shallow, and records it as tracked, so that
// `git fetch` and `git pull` in the worktree keep to it.
Result<Transfer> fetchBranch(const fs::path& store, const std::string& branch) {
    const std::string tracking = "refs/remotes/origin/" + branch;
    const std::string refspec = "+refs/heads/" + branch + ":" + tracking;
    const auto before = packsOf(store);
    // Packs are kept as received, never exploded into loose objects, so
    // they also tell what was transferred.
    if (auto fetched =
            gitShown(store, {"-c", "fetch.unpackLimit=1", "fetch", "--depth", "1", "--no-tags", "origin", refspec});
        !fetched) {
        return fail(wrap(fetched.error(), "fetch {} into {}: {}", branch, store.string(), fetched.error()));
    }
    const Transfer transfer = added(before, packsOf(store));

    std::string configured = gitAnswer(store, {"config", "--get-all", "remote.origin.fetch"});
    Status tracked;
    if (configured.find(refspec + "\n") == std::string::npos) {
        tracked = gitQuiet(store, {"config", "--add", "remote.origin.fetch", refspec});
    }
    if (tracked) tracked = gitQuiet(store, {"config", "branch." + branch + ".remote", "origin"});
    if (tracked) tracked = gitQuiet(store, {"config", "branch." + branch + ".merge", "refs/heads/" + branch});
    if (tracked) tracked = gitQuiet(store, {"update-ref", "refs/heads/" + branch, tracking});
    if (!tracked) return fail(wrap(tracked.error(), "track {} in {}: {}", branch, store.string(), tracked.error()));
    return transfer;
}

// Checks `branch` out in a worktree in the build directory `built` and
// renames it to `final`. The worktree's name in the store is the version code.
Status addWorktree(const fs::path& store, const fs::path& built, const fs::path& final, const std::string& code,
                   const std::string& branch) {
    const fs::path inner = built / code;
    if (auto added = gitShown(store, {"worktree", "add", inner.string(), branch}); !added) {
        return fail(wrap(added.error(), "add worktree {}: {}", final.string(), added.error()));
    }
    if (::renameat2(AT_FDCWD, inner.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
        return fail(errorf("rename {}: {}", final.string(), errno_text(errno)));
    }
    if (auto repaired = gitQuiet(store, {"worktree", "repair", final.string()}); !repaired) {
        return fail(wrap(repaired.error(), "repair worktree {}: {}", final.string(), repaired.error()));
    }
    return {};
}

// Moves `dir` to a build directory name (never listed, removed by the next
// run if this one is killed) and removes it there.
Status removeOutOfSight(const fs::path& dir) {
    auto trash = host::MakeBuildDir(dir);
    if (!trash) return fail(trash.error());
    if (::rename(dir.c_str(), trash->c_str()) != 0) {
        const int code = errno;
        (void)host::RemoveTree(*trash);
        return fail(errorf("rename {}: {}", dir.string(), errno_text(code)));
    }
    return host::RemoveTree(*trash);
}

// Drops `branch` from the store; the objects only it needed go with the
// next gc. True when the store held the branch.
Result<bool> dropBranch(const fs::path& store, const std::string& branch) {
    const std::string refspec = "+refs/heads/" + branch + ":refs/remotes/origin/" + branch;
    bool dropped = false;
    for (const std::string& ref : {"refs/heads/" + branch, "refs/remotes/origin/" + branch}) {
        if (gitAnswer(store, {"for-each-ref", "--format=x", ref}).empty()) continue;
        if (auto deleted = gitQuiet(store, {"update-ref", "-d", ref}); !deleted) return fail(deleted.error());
        dropped = true;
    }
    // Absent entries are no fault: git says so with exit status 5 / 128.
    (void)gitQuiet(store, {"config", "--fixed-value", "--unset-all", "remote.origin.fetch", refspec});
    (void)gitQuiet(store, {"config", "--remove-section", "branch." + branch});
    return dropped;
}

Status pruneStore(const fs::path& repoDir, const Source& source) {
    const fs::path path = StorePath(repoDir, source.repo);
    if (!host::Exists(path)) return {};
    std::error_code ec;
    const fs::path store = fs::canonical(path, ec);
    if (ec) return fail(errorf("open {}: {}", path.string(), ec.message()));
    if (auto recovered = recover(repoDir, source.repo, store); !recovered) {
        return fail(wrap(recovered.error(), "prune {}: {}", path.string(), recovered.error()));
    }
    auto dropped = dropBranch(store, source.branch);
    if (!dropped) return fail(wrap(dropped.error(), "prune {}: {}", path.string(), dropped.error()));
    // A store left without branches (or made for a fetch that failed) goes.
    if (gitAnswer(store, {"for-each-ref", "--count=1", "--format=x", "refs/"}).empty()) {
        return removeOutOfSight(path);
    }
    // A version checked out as plain clones left nothing here to free.
    if (!*dropped) return {};
    // Repacking a large store takes a while: git shows its progress.
    Status status = gitQuiet(store, {"reflog", "expire", "--expire=now", "--all"});
    if (status) status = gitShown(store, {"gc", "--prune=now"});
    if (!status) return fail(wrap(status.error(), "free the objects of {}: {}", path.string(), status.error()));
    return {};
}

}  // namespace

fs::path StoreRoot(const fs::path& repoDir) { return repoDir / ".store"; }

fs::path StorePath(const fs::path& repoDir, std::string_view repo) {
    return StoreRoot(repoDir) / (std::string(repo) + ".git");
}

Result<Transfer> AddCheckout(const fs::path& repoDir, const std::string& code, const Source& source) {
    auto lock = StoreLock::take(repoDir);
    if (!lock) return fail(lock.error());
    auto store = ensureStore(repoDir, source);
    if (!store) return fail(store.error());
    // Made first: it clears the build directories of killed runs, whose
    // worktrees the store lets go of in recover.
    const fs::path final = repoDir / code / source.repo;
    auto built = host::MakeBuildDir(final);
    if (!built) return fail(built.error());
    Result<Transfer> transfer = Transfer{};
    if (auto recovered = recover(repoDir, source.repo, *store); !recovered) {
        transfer = fail(recovered.error());
    } else {
        transfer = fetchBranch(*store, source.branch);
    }
    Status added = transfer ? addWorktree(*store, *built, final, code, source.branch) : Status{};
    (void)host::RemoveTree(*built);
    if (!transfer) return fail(transfer.error());
    if (!added) {
        (void)gitQuiet(*store, {"worktree", "prune"});
        return fail(added.error());
    }
    return transfer;
}

Status PruneVersion(const fs::path& repoDir, const std::string& code, const std::vector<Source>& sources) {
    auto lock = StoreLock::take(repoDir);
    if (!lock) return fail(lock.error());
    const fs::path versionDir = repoDir / code;
    struct stat st;
    if (::lstat(versionDir.c_str(), &st) == 0) {
        if (auto removed = removeOutOfSight(versionDir); !removed) return removed;
    }
    for (const Source& source : sources) {
        if (auto pruned = pruneStore(repoDir, source); !pruned) return pruned;
    }
    // Gone with the last store; still there (ENOTEMPTY) while others remain.
    ::rmdir(StoreRoot(repoDir).c_str());
    return {};
}

bool IsWorktreeOfStore(const fs::path& repoDir, const fs::path& checkout) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(StoreRoot(repoDir), ec);
    if (ec) return false;
    auto text = host::ReadRegularFile(checkout / ".git", 4096);
    return text && text->starts_with("gitdir: " + root.string() + "/");
}

std::vector<std::string> MissingCheckouts(const fs::path& repoDir, std::string_view code) {
    std::vector<std::string> missing;
    for (const config::Branch& row : config::GetVersion(code)) {
        if (!host::Exists(repoDir / std::string(code) / row.Repo / ".git")) missing.push_back(row.Repo);
    }
    return missing;
}

std::vector<std::string> NeededRepos(std::string_view code, std::string_view edition) {
    std::vector<std::string> needed;
    for (const config::Branch& row : config::GetVersion(code)) {
        if (edition != "enterprise" && (row.Repo == "enterprise" || row.Repo == "industry")) continue;
        needed.push_back(row.Repo);
    }
    return needed;
}

std::vector<std::string> LackingCheckouts(const fs::path& repoDir, std::string_view code, std::string_view edition) {
    std::vector<std::string> lacking = NeededRepos(code, edition);
    std::erase_if(lacking, [&](const std::string& repo) { return host::Exists(repoDir / std::string(code) / repo); });
    return lacking;
}

bool CanSkip(std::string_view repo) {
    if (repo == "odoo") return false;
    const auto rows = config::getBranches();
    return std::any_of(rows.begin(), rows.end(), [repo](const config::Branch& row) { return row.Repo == repo; });
}

}  // namespace zun::odoo
