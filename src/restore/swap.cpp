#include "restore/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const bool exchanged = InodeOf(swap.target) == swap.builtInode;
    if (!exchanged && InodeOf(swap.built) != 0) {
        if (auto placed = PutInPlace(swap.built, swap.target); !placed) return placed;
    }
    if (auto dropped = server.DropIfExists(swap.retired); !dropped) return dropped;
    return RemoveIfPresent(swap.built);
}

}  // namespace zun::restore
