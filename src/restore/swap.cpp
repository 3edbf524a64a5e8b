#include "restore/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "host/files.hpp"

namespace zun::restore {

namespace fs = std::filesystem;

namespace {

Error pathError(std::string_view what, const fs::path& path, int code) {
    return errorf("{} {}: {}", what, path.string(), errno_text(code));
}

}  // namespace

Status EnsureRealDir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(pathError("mkdir", path, errno));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
    if (!S_ISDIR(st.st_mode)) return fail(errorf("{} is not a directory", path.string()));
    return {};
}

std::uint64_t InodeOf(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

Status RemoveIfPresent(const fs::path& path) {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
        return {};
    }
    return host::RemoveTree(path);
}

Status PutInPlace(const fs::path& built, const fs::path& target) {
    if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != ENOENT) return fail(pathError("exchange", target, errno));
    if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        return fail(pathError("rename", target, errno));
    }
    return {};
}

Result<std::vector<SwapEntry>> ListSwapEntries(const fs::path& built, const fs::path& target) {
    std::map<std::string, SwapEntry> byName;
    for (const auto& [dir, isNew] : {std::pair{built, true}, std::pair{target, false}}) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            SwapEntry& entry = byName[name];
            entry.name = name;
            (isNew ? entry.newInode : entry.oldInode) = InodeOf(it->path());
        }
        if (ec) return fail(errorf("cannot read {}: {}", dir.string(), ec.message()));
    }
    std::vector<SwapEntry> entries;
    entries.reserve(byName.size());
    for (auto& [name, entry] : byName) entries.push_back(std::move(entry));
    return entries;
}

Status SwapEntryStep(const Swap& swap, const SwapEntry& entry) {
    const fs::path live = swap.target / entry.name;
    const fs::path fresh = swap.built / entry.name;
    if (entry.newInode != 0) {
        if (InodeOf(live) == entry.newInode || InodeOf(fresh) != entry.newInode) return {};
        return PutInPlace(fresh, live);
    }
    if (entry.oldInode == 0 || InodeOf(live) != entry.oldInode) return {};
    if (::renameat2(AT_FDCWD, live.c_str(), AT_FDCWD, fresh.c_str(), RENAME_NOREPLACE) != 0) {
        return fail(pathError("rename", live, errno));
    }
    return {};
}

namespace {

// The entries exchanged inside the live directory, which keeps its inode (a
// container that mounts it goes on seeing it), and given the built one's mode.
Status exchangeEntries(const Swap& swap) {
    struct stat built;
    if (::lstat(swap.built.c_str(), &built) != 0) return {};  // gone: the live directory stays as it is
    if (InodeOf(swap.target) == 0) return PutInPlace(swap.built, swap.target);
    for (const SwapEntry& entry : swap.entries) {
        if (auto stepped = SwapEntryStep(swap, entry); !stepped) return stepped;
    }
    if (::chmod(swap.target.c_str(), built.st_mode & 07777) != 0) return fail(pathError("chmod", swap.target, errno));
    return {};
}

// The directories exchanged in one rename.
Status exchangeDirectories(const Swap& swap) {
    const bool exchanged = InodeOf(swap.target) == swap.builtInode;
    if (!exchanged && InodeOf(swap.built) != 0) return PutInPlace(swap.built, swap.target);
    return {};
}

}  // namespace

Status UndoSwap(Server& server, const Swap& swap) {
    if (auto dropped = server.DropIfExists(swap.staged); !dropped) return dropped;
    return RemoveIfPresent(swap.built);
}

Status FinishSwap(Server& server, const Swap& swap) {
    auto staged = server.Exists(swap.staged);
    if (!staged) return fail(staged.error());
    if (*staged) {
        if (auto swapped = server.Swap(swap.database, swap.staged, swap.retired); !swapped) return swapped;
    }
    if (auto placed = swap.byEntry ? exchangeEntries(swap) : exchangeDirectories(swap); !placed) return placed;
    if (auto dropped = server.DropIfExists(swap.retired); !dropped) return dropped;
    return RemoveIfPresent(swap.built);
}

}  // namespace zun::restore
