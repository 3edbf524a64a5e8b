#include "host/hostsfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zun::host {
namespace {

Error pathError(std::string_view op, const std::string& path, int code) {
    return errorf("{} {}: {}", op, path, errno_text(code));
}

// Closes a descriptor when it goes out of scope.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the failure (a late write error shows here).
    int closeNow() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

Status writeAllAt(int fd, std::string_view bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("write", path, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status syncDirectory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", dir.string(), errno));
    FdCloser closer(fd);
    if (::fsync(fd) != 0) return fail(pathError("sync", dir.string(), errno));
    return {};
}

std::filesystem::path directoryOf(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// Writes `content` to a fresh file at `temp` (any stale one is removed first)
// with the owner and mode of `like`, and syncs it.
Status writeSyncedCopy(const std::filesystem::path& temp, std::string_view content, const struct stat& like) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", temp.string(), errno));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", temp.string(), errno));
    FdCloser closer(fd);
    auto abandon = [&temp](Error error) {
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };
    if (::geteuid() == 0 && ::fchown(fd, like.st_uid, like.st_gid) != 0) {
        return abandon(pathError("chown", temp.string(), errno));
    }
    if (::fchmod(fd, like.st_mode & 07777) != 0) return abandon(pathError("chmod", temp.string(), errno));
    if (auto written = writeAllAt(fd, content, temp.string()); !written) return abandon(written.error());
    if (::fsync(fd) != 0) return abandon(pathError("sync", temp.string(), errno));
    if (closer.closeNow() != 0) return abandon(pathError("close", temp.string(), errno));
    return {};
}

// Overwrites the file from its start, then cuts it to the new length, so it
// is never shorter than the content being written while the write runs.
Status rewriteInPlace(const std::filesystem::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path.string(), errno));
    FdCloser closer(fd);
    if (auto written = writeAllAt(fd, content, path.string()); !written) return written;
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
        return fail(pathError("truncate", path.string(), errno));
    }
    if (::fsync(fd) != 0) return fail(pathError("sync", path.string(), errno));
    if (closer.closeNow() != 0) return fail(pathError("close", path.string(), errno));
    return {};
}

enum class RenameOutcome { Done, NotPossible };

// Puts `content` in place of `path` through a synced temporary file and a
// rename. NotPossible when the rename cannot replace `path` where it is.
Result<RenameOutcome> replaceByRename(const std::filesystem::path& path, std::string_view content,
                                      const struct stat& existing) {
    const auto temp = ReplacementTempPath(path);
    if (auto copied = writeSyncedCopy(temp, content, existing); !copied) return fail(copied.error());
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        if (code == EBUSY || code == EXDEV) return RenameOutcome::NotPossible;
        return fail(pathError("rename", path.string(), code));
    }
    if (auto synced = syncDirectory(directoryOf(path)); !synced) return fail(synced.error());
    return RenameOutcome::Done;
}

Status removeBackup(const std::filesystem::path& path) {
    const auto backup = ReplacementBackupPath(path);
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", backup.string(), errno));
    return syncDirectory(directoryOf(path));
}

}  // namespace

Result<std::vector<std::string>> SplitHostsLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (line.size() > kMaxHostsLineBytes) {
            return fail(errorf("line {} is longer than {} bytes", lines.size() + 1, kMaxHostsLineBytes));
        }
        lines.emplace_back(line);
    }
    return lines;
}

HostsBlock FindHostsBlock(const std::vector<std::string>& lines) {
    HostsBlock block;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!block.begin && line == kHostsBeginMarker) block.begin = i;
        if (!block.end && line == kHostsEndMarker) block.end = i;
    }
    return block;
}

std::string ComposeHosts(const std::vector<std::string>& lines, const HostsBlock& block,
                         const std::vector<std::string>& entries) {
    std::string out;
    auto put = [&out](std::string_view line) {
        out.append(line);
        out.push_back('\n');
    };
    const std::size_t keepBefore = block.begin ? *block.begin : lines.size();
    for (std::size_t i = 0; i < keepBefore; ++i) put(lines[i]);
    const std::size_t styleLine = block.begin ? *block.begin : 0;
    const bool crlf = styleLine < lines.size() && lines[styleLine].ends_with('\r');
    auto putNew = [&put, crlf](std::string_view line) { put(crlf ? std::string(line) + "\r" : std::string(line)); };
    putNew(kHostsBeginMarker);
    for (const auto& entry : entries) putNew(entry);
    putNew(kHostsEndMarker);
    if (block.begin && block.end) {
        for (std::size_t i = *block.end + 1; i < lines.size(); ++i) put(lines[i]);
    }
    return out;
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<DirectoryLock> DirectoryLock::Acquire(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", dir.string(), errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int code = errno;
        ::close(fd);
        return fail(pathError("lock", dir.string(), code));
    }
    return DirectoryLock(fd);
}

std::filesystem::path ReplacementTempPath(const std::filesystem::path& path) {
    return directoryOf(path) / ("." + path.filename().string() + ".zun-new");
}

std::filesystem::path ReplacementBackupPath(const std::filesystem::path& path) {
    return directoryOf(path) / (path.filename().string() + ".zun-backup");
}

Status ReplaceSystemFile(const std::filesystem::path& path, std::string_view content, std::string_view oldContent) {
    struct stat existing;
    if (::stat(path.c_str(), &existing) != 0) return fail(pathError("stat", path.string(), errno));
    auto renamed = replaceByRename(path, content, existing);
    if (!renamed) return fail(renamed.error());
    if (*renamed == RenameOutcome::Done) return {};

    // The backup is whole (written and renamed into place) before the first
    // byte of `path` changes.
    const auto backup = ReplacementBackupPath(path);
    const auto temp = ReplacementTempPath(path);
    if (auto copied = writeSyncedCopy(temp, oldContent, existing); !copied) return copied;
    if (::rename(temp.c_str(), backup.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail(pathError("rename", backup.string(), code));
    }
    if (auto synced = syncDirectory(directoryOf(path)); !synced) return synced;
    if (auto rewritten = rewriteInPlace(path, content); !rewritten) return rewritten;
    return removeBackup(path);
}

Result<bool> RestoreInterruptedReplacement(const std::filesystem::path& path) {
    const auto backup = ReplacementBackupPath(path);
    auto saved = ReadWholeFile(backup);
    if (!saved) {
        if (::access(backup.c_str(), F_OK) != 0 && errno == ENOENT) return false;
        return fail(saved.error());
    }
    struct stat existing;
    if (::stat(path.c_str(), &existing) != 0) return fail(pathError("stat", path.string(), errno));
    auto renamed = replaceByRename(path, *saved, existing);
    if (!renamed) return fail(renamed.error());
    if (*renamed == RenameOutcome::NotPossible) {
        if (auto rewritten = rewriteInPlace(path, *saved); !rewritten) return fail(rewritten.error());
    }
    if (auto removed = removeBackup(path); !removed) return fail(removed.error());
    return true;
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path.string(), errno));
    FdCloser closer(fd);
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("read", path.string(), errno));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace zun::host
