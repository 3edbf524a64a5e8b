#include "snapshot/swap.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/files.hpp"

namespace zun::snapshot {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalFile = ".journal.json";
constexpr std::string_view kLockFile = ".lock";

Error pathError(std::string_view what, const fs::path& path, int code) {
    return errorf("{} {}: {}", what, path.string(), errno_text(code));
}

}  // namespace

Status EnsureDir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(pathError("mkdir", path, errno));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
    if (!S_ISDIR(st.st_mode)) return fail(errorf("{} is not a directory", path.string()));
    return {};
}

Result<DirLock> DirLock::Take(const fs::path& dir, std::string_view busy) {
    const fs::path path = dir / kLockFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return fail(Error(std::string(busy)));
        return fail(pathError("lock", path, code));
    }
    return DirLock(fd);
}

DirLock::~DirLock() {
    if (fd_ >= 0) ::close(fd_);
}

fs::path JournalPath(const fs::path& dir) { return dir / kJournalFile; }

Status WriteJournal(const fs::path& dir, const nlohmann::ordered_json& doc) {
    return host::WriteFileAtomic(JournalPath(dir), doc.dump(2) + "\n", 0600);
}

Status RemoveJournal(const fs::path& dir) {
    const fs::path path = JournalPath(dir);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
    return {};
}

Result<std::optional<std::string>> ReadJournalText(const fs::path& dir) {
    auto text = host::ReadRegularFile(JournalPath(dir));
    if (!text) {
        if (text.error().is(host::ErrNoSuchFile)) return std::optional<std::string>();
        return fail(text.error());
    }
    return std::optional<std::string>(std::move(*text));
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
    return host::RMFull(path);
}

Status PutInPlace(const fs::path& built, const fs::path& target) {
    if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != ENOENT) return fail(pathError("exchange", target, errno));
    if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        return fail(pathError("rename", target, errno));
    }
    return {};
}

Status UndoSwap(const Server& server, const Swap& swap) {
    if (auto dropped = server.DropIfExists(swap.staged); !dropped) return dropped;
    return RemoveIfPresent(swap.built);
}

Status FinishSwap(const Server& server, const Swap& swap) {
    auto staged = server.Exists(swap.staged);
    if (!staged) return fail(staged.error());
    if (*staged) {
        if (auto swapped = server.Swap(swap.database, swap.staged, swap.retired); !swapped) return swapped;
    }
    if (InodeOf(swap.target) != swap.builtInode) {
        if (auto placed = PutInPlace(swap.built, swap.target); !placed) return placed;
    }
    if (auto dropped = server.DropIfExists(swap.retired); !dropped) return dropped;
    return RemoveIfPresent(swap.built);
}

}  // namespace zun::snapshot
