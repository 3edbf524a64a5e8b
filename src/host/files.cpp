#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/files.hpp"

namespace zun::host {
namespace {

Error pathError(std::string_view op, const std::string& path, int code) {
    return errorf("{} {}: {}", op, path, errno_text(code));
}

// Removes the entry `name` of the open directory `dir_fd`, descending into
// directories through descriptors so that a symbolic link is removed, never
// followed. An entry that is already gone counts as removed.
Status removeAt(int dir_fd, const char* name, const std::string& path) {
    if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return fail(pathError("unlinkat", path, errno));
    int unlink_errno = errno;

    int child_fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) {
        if (errno == ENOENT) return {};
        // Not a directory after all: the unlink failure is the real reason.
        if (errno == ENOTDIR || errno == ELOOP) return fail(pathError("unlinkat", path, unlink_errno));
        return fail(pathError("open", path, errno));
    }
    DIR* dir = ::fdopendir(child_fd);
    if (dir == nullptr) {
        int code = errno;
        ::close(child_fd);
        return fail(pathError("fdopendir", path, code));
    }
    Status status;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) status = fail(pathError("readdirent", path, errno));
            break;
        }
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        status = removeAt(::dirfd(dir), entry->d_name, path + "/" + std::string(entry_name));
        if (!status) break;
    }
    ::closedir(dir);
    if (!status) return status;
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return fail(pathError("unlinkat", path, errno));
    }
    return {};
}

}  // namespace

mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

namespace {

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

bool Exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status RemoveContents(const std::filesystem::path& dir) {
    const std::string path = dir.string();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        Error cause = pathError("open", path, errno);
        return fail(wrap(cause, "error opening directory {}", cause));
    }
    DIR* handle = ::fdopendir(fd);
    if (handle == nullptr) {
        Error cause = pathError("fdopendir", path, errno);
        ::close(fd);
        return fail(wrap(cause, "error opening directory {}", cause));
    }

    std::vector<std::string> names;
    Status status;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(handle);
        if (entry == nullptr) {
            if (errno != 0) {
                Error cause = pathError("readdirent", path, errno);
                status = fail(wrap(cause, "error reading directory names {}", cause));
            }
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (status) {
        for (const auto& name : names) {
            status = removeAt(::dirfd(handle), name.c_str(), (dir / name).string());
            if (!status) {
                Error cause = status.error();
                status = fail(wrap(cause, "error removing directory {}", cause));
                break;
            }
        }
    }
    if (::closedir(handle) != 0) {
        fmt::print(stderr, "warning: failed to close directory descriptor: {}\n",
                   pathError("close", path, errno));
    }
    return status;
}

Status RMFull(const std::filesystem::path& dir) {
    if (auto removed = RemoveContents(dir); !removed) {
        return fail(wrap(removed.error(), "data files removal failed {}", removed.error()));
    }
    if (::rmdir(dir.c_str()) != 0) {
        Error cause = pathError("remove", dir.string(), errno);
        return fail(wrap(cause, "directory removal failed {}", cause));
    }
    return {};
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::path target = path;
    // Replace what a symbolic link points to, as writing through it would.
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    const std::string target_text = target.string();
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";

    std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(pathError("open", target_text, errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    auto abandon = [&](Error error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };

    struct stat existing;
    mode_t wanted = mode & ~CurrentUmask() & 07777;
    if (::stat(target_text.c_str(), &existing) == 0) {
        wanted = existing.st_mode & 07777;
        // Keep the owner of a file we replace on another user's behalf (sudo).
        if (::geteuid() == 0 && ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            return abandon(pathError("chown", target_text, errno));
        }
    }
    if (::fchmod(fd, wanted) != 0) return abandon(pathError("chmod", target_text, errno));
    if (auto written = writeAll(fd, bytes, target_text); !written) return abandon(written.error());
    if (::fsync(fd) != 0) return abandon(pathError("sync", target_text, errno));
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail(pathError("close", target_text, code));
    }
    if (::rename(temp.c_str(), target_text.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail(pathError("rename", target_text, code));
    }
    return {};
}

}  // namespace zun::host
