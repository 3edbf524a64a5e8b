#include "restore/copytree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/fd.hpp"

namespace zun::restore {

namespace fs = std::filesystem;

namespace {

Error pathError(std::string_view what, const fs::path& path, int code) {
    return errorf("{} {}: {}", what, path.string(), errno_text(code));
}

using host::Fd;

struct Walker {
    const CopyOptions& options;
    CopyStats stats;
    bool reflinkWorks;
    bool linkWorks = true;

    Status copyRegular(int srcDir, int dstDir, const char* name, const struct stat& st, const fs::path& relative,
                       const fs::path& shown);
    Status copyData(int from, int to, const fs::path& shown, off_t size);
    Status walk(int srcDir, int dstDir, const fs::path& relative, const fs::path& shown);
};

bool unsupported(int code) {
    return code == EOPNOTSUPP || code == ENOTTY || code == EXDEV || code == EINVAL || code == ENOSYS || code == EPERM;
}

Status Walker::copyData(int from, int to, const fs::path& shown, off_t size) {
    off_t done = 0;
    while (done < size) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(size - done), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (unsupported(errno) && done == 0) break;  // fall back to read/write below
            return fail(pathError("copy", shown, errno));
        }
        if (n == 0) return {};  // the file shrank meanwhile
        done += n;
    }
    if (done >= size) return {};
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(pathError("read", shown, errno));
        if (n == 0) return {};
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(to, buffer.data() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(pathError("write", shown, errno));
            written += w;
        }
    }
}

Status Walker::copyRegular(int srcDir, int dstDir, const char* name, const struct stat& st, const fs::path& relative,
                           const fs::path& shown) {
    ++stats.files;
    stats.bytes += st.st_size;
    if (!reflinkWorks && linkWorks && options.mayLink && options.mayLink(relative)) {
        if (::linkat(srcDir, name, dstDir, name, 0) == 0) {
            ++stats.linked;
            return {};
        }
        if (!unsupported(errno) && errno != EMLINK) return fail(pathError("link", shown, errno));
        linkWorks = errno == EMLINK;
    }
    Fd from(::openat(srcDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0) return fail(pathError("open", shown, errno));
    Fd to(::openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.get() < 0) return fail(pathError("create", shown, errno));
    bool cloned = false;
    if (reflinkWorks) {
        if (::ioctl(to.get(), FICLONE, from.get()) == 0) {
            cloned = true;
            ++stats.reflinked;
        } else if (unsupported(errno)) {
            reflinkWorks = false;
        } else {
            return fail(pathError("clone", shown, errno));
        }
    }
    if (!cloned) {
        if (auto copied = copyData(from.get(), to.get(), shown, st.st_size); !copied) return copied;
        ++stats.copied;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to.get(), times) != 0 || ::fchmod(to.get(), st.st_mode & 07777) != 0) {
        return fail(pathError("set attributes of", shown, errno));
    }
    if (to.close() != 0) return fail(pathError("close", shown, errno));
    return {};
}

Status Walker::walk(int srcDir, int dstDir, const fs::path& relative, const fs::path& shown) {
    const int listFd = ::dup(srcDir);
    if (listFd < 0) return fail(pathError("open", shown, errno));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd), ::closedir);
    if (!dir) {
        ::close(listFd);
        return fail(pathError("open", shown, errno));
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return fail(pathError("read directory", shown, errno));

    for (const auto& name : names) {
        const fs::path childShown = shown / name;
        const fs::path childRelative = relative / name;
        struct stat st;
        if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed while we copy
            return fail(pathError("stat", childShown, errno));
        }
        if (S_ISREG(st.st_mode)) {
            if (auto done = copyRegular(srcDir, dstDir, name.c_str(), st, childRelative, childShown); !done) {
                return done;
            }
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(dstDir, name.c_str(), 0700) != 0) return fail(pathError("mkdir", childShown, errno));
            Fd from(::openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (from.get() < 0) return fail(pathError("open", childShown, errno));
            Fd to(::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (to.get() < 0) return fail(pathError("open", childShown, errno));
            if (auto done = walk(from.get(), to.get(), childRelative, childShown); !done) return done;
            if (::fchmod(to.get(), st.st_mode & 07777) != 0) return fail(pathError("chmod", childShown, errno));
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            const ssize_t n = ::readlinkat(srcDir, name.c_str(), target.data(), target.size());
            if (n < 0) return fail(pathError("readlink", childShown, errno));
            target.resize(static_cast<size_t>(n));
            if (::symlinkat(target.c_str(), dstDir, name.c_str()) != 0) {
                return fail(pathError("symlink", childShown, errno));
            }
        }
    }
    return {};
}

}  // namespace

bool IsFilestoreFile(const fs::path& relative) {
    auto it = relative.begin();
    return it != relative.end() && *it == "filestore";
}

CopyOptions DataDirOptions() { return CopyOptions{.reflink = true, .mayLink = IsFilestoreFile}; }

Result<CopyStats> CopyTree(const fs::path& source, const fs::path& target, const CopyOptions& options) {
    Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0) return fail(pathError("open", source, errno));
    Fd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (to.get() < 0) return fail(pathError("open", target, errno));
    Walker walker{.options = options, .stats = {}, .reflinkWorks = options.reflink};
    if (auto done = walker.walk(from.get(), to.get(), fs::path(), source); !done) return fail(done.error());
    return walker.stats;
}

}  // namespace zun::restore
