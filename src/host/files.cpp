#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/fd.hpp"
#include "host/files.hpp"

namespace zun::host {

const Error ErrNoSuchFile = Error::sentinel("no such file");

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

// --- the temporary file of a write in progress -------------------------------

// SIGINT, SIGTERM and SIGHUP remove the temporary before the process ends.
// Only async-signal-safe state: the directory descriptor and a fixed buffer.
constexpr std::array<int, 3> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP};

struct PendingTemp {
    std::atomic<bool> armed{false};
    int dir_fd = -1;
    char name[NAME_MAX + 1] = {};
    std::array<struct sigaction, kCleanupSignals.size()> previous{};
    std::array<bool, kCleanupSignals.size()> installed{};
};
PendingTemp g_pending;

extern "C" void removeTempAndResend(int signo) {
    if (g_pending.armed.exchange(false)) ::unlinkat(g_pending.dir_fd, g_pending.name, 0);
    for (std::size_t i = 0; i < kCleanupSignals.size(); ++i) {
        if (kCleanupSignals[i] == signo && g_pending.installed[i]) {
            ::sigaction(signo, &g_pending.previous[i], nullptr);
            g_pending.installed[i] = false;
        }
    }
    // Delivered with the previous disposition once this handler returns.
    ::raise(signo);
}

// Registers the temporary `name` in `dir_fd` for removal on a signal while
// it lives.
class TempGuard {
public:
    TempGuard(int dir_fd, const std::string& name) {
        g_pending.dir_fd = dir_fd;
        std::snprintf(g_pending.name, sizeof g_pending.name, "%s", name.c_str());
        g_pending.armed = true;
        struct sigaction action {};
        action.sa_handler = removeTempAndResend;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kCleanupSignals.size(); ++i) {
            struct sigaction current {};
            ::sigaction(kCleanupSignals[i], nullptr, &current);
            // A signal the caller ignores (nohup) stays ignored.
            if (current.sa_handler == SIG_IGN) continue;
            g_pending.installed[i] = ::sigaction(kCleanupSignals[i], &action, &g_pending.previous[i]) == 0;
        }
    }
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    ~TempGuard() {
        for (std::size_t i = 0; i < kCleanupSignals.size(); ++i) {
            if (g_pending.installed[i]) ::sigaction(kCleanupSignals[i], &g_pending.previous[i], nullptr);
            g_pending.installed[i] = false;
        }
        g_pending.armed = false;
    }
};

std::string randomSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, 6> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        // Uniqueness, not secrecy, is what matters: O_EXCL catches a clash.
        auto seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&bytes));
        for (auto& byte : bytes) byte = static_cast<unsigned char>(seed = seed * 1103515245u + 12345u);
    }
    std::string suffix;
    for (unsigned char byte : bytes) suffix += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return suffix;
}

// True for a temporary of ours that no running process is writing: one
// named by a process that is gone, or one of the older pid-less kind.
bool isStaleTemp(std::string_view rest) {
    if (rest.size() == 6) return true;
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || rest.size() - dash - 1 != 6) return false;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes temporaries of `name` left in `dir_fd` by runs that were killed.
void removeStaleTemps(int dir_fd, std::string_view name) {
    const int scan_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0) return;
    DIR* dir = ::fdopendir(scan_fd);
    if (dir == nullptr) {
        ::close(scan_fd);
        return;
    }
    const std::string prefix = TempPrefix(name);
    std::vector<std::string> stale;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view entry_name = entry->d_name;
        if (!entry_name.starts_with(prefix) || !isStaleTemp(entry_name.substr(prefix.size()))) continue;
        struct stat st;
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            stale.emplace_back(entry_name);
        }
    }
    ::closedir(dir);
    for (const auto& entry : stale) ::unlinkat(dir_fd, entry.c_str(), 0);
}

// Opens the directory that will hold `path`. With `beneath` set, every
// directory from there down is opened without following symbolic links.
Result<Fd> openParent(const std::filesystem::path& path, const std::filesystem::path& beneath) {
    const std::string text = path.string();
    if (beneath.empty()) {
        std::filesystem::path dir = path.parent_path();
        if (dir.empty()) dir = ".";
        Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) return fail(pathError("open", text, errno));
        return fd;
    }
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(beneath.lexically_normal());
    if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." || relative.filename().empty()) {
        return fail(errorf("open {}: not inside {}", text, beneath.string()));
    }
    Fd fd(::open(beneath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(pathError("open", text, errno));
    std::filesystem::path walked = beneath;
    for (const auto& part : relative.parent_path()) {
        walked /= part;
        if (part == ".") continue;
        Fd next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int code = errno;
            struct stat st;
            if (::fstatat(fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return fail(errorf("open {}: {} is a symbolic link", text, walked.string()));
            }
            return fail(pathError("open", text, code));
        }
        fd = std::move(next);
    }
    return fd;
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

bool Exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t limit) {
    const std::string name = path.string();
    auto openError = [&name](int code) {
        if (code == ENOENT) return wrap(ErrNoSuchFile, "open {}: {}", name, errno_text(code));
        return pathError("open", name, code);
    };
    // Looked at before opening, so that opening a device or a FIFO never
    // happens; checked again on the descriptor in case the path changed.
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return fail(openError(errno));
    if (!S_ISREG(st.st_mode)) return fail(errorf("read {}: not a regular file", name));
    Fd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return fail(openError(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(pathError("read", name, errno));
    if (!S_ISREG(st.st_mode)) return fail(errorf("read {}: not a regular file", name));
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        return fail(errorf("read {}: larger than {} bytes", name, limit));
    }

    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            // The file may grow while it is read.
            if (content.size() > limit) return fail(errorf("read {}: larger than {} bytes", name, limit));
            continue;
        }
        if (n == 0) return content;
        if (errno == EINTR) continue;
        return fail(pathError("read", name, errno));
    }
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
    // A directory is only read here: a failed close loses nothing.
    ::closedir(handle);
    return status;
}

Status RemoveTree(const std::filesystem::path& dir) {
    if (auto removed = RemoveContents(dir); !removed) {
        return fail(wrap(removed.error(), "data files removal failed {}", removed.error()));
    }
    if (::rmdir(dir.c_str()) != 0) {
        Error cause = pathError("remove", dir.string(), errno);
        return fail(wrap(cause, "directory removal failed {}", cause));
    }
    return {};
}

std::string TempPrefix(std::string_view name) {
    // Room for the pid and the random part within a file name's limit.
    constexpr std::size_t kMaxStem = 200;
    return "." + std::string(name.substr(0, kMaxStem)) + ".tmp-";
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                       const WriteOptions& options) {
    const std::string target = path.string();
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return fail(errorf("open {}: not a file name", target));
    auto dir = openParent(path, options.beneath);
    if (!dir) return fail(dir.error());
    const int dir_fd = dir->get();

    removeStaleTemps(dir_fd, name);
    const std::string prefix = TempPrefix(name) + std::to_string(::getpid()) + "-";
    std::string temp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        temp = prefix + randomSuffix();
        fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno != EEXIST) return fail(pathError("open", target, errno));
    }
    if (fd.get() < 0) return fail(pathError("open", target, EEXIST));
    TempGuard guard(dir_fd, temp);

    auto abandon = [&](Error error) {
        fd.reset();
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return fail(std::move(error));
    };

    if (auto written = writeAll(fd.get(), bytes, target); !written) return abandon(written.error());
    if (::fsync(fd.get()) != 0) return abandon(pathError("sync", target, errno));

    // A symbolic link at the path is replaced, so only a regular file there
    // passes on its mode and owner.
    mode_t wanted = mode & ~CurrentUmask() & 07777;
    struct stat existing;
    if (::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
        if (options.keepExistingMode) wanted = existing.st_mode & 07777;
        // Keep the owner of a file we replace on another user's behalf (sudo).
        if (::geteuid() == 0 && ::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
            return abandon(pathError("chown", target, errno));
        }
    }
    if (::fchmod(fd.get(), wanted) != 0) return abandon(pathError("chmod", target, errno));
    if (::close(fd.release()) != 0) return abandon(pathError("close", target, errno));
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
        return abandon(pathError("rename", target, errno));
    }
    return {};
}

namespace {

constexpr std::string_view kBuildDirPrefix = ".zun-tmp-";

// The pid in a build directory name "...-<pid>-XXXXXX", or 0.
pid_t buildDirOwner(std::string_view name) {
    if (!IsBuildDirName(name) || name.size() < 8) return 0;
    name.remove_suffix(7);  // "-XXXXXX"
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos) return 0;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data() + dash + 1, name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) return 0;
    return pid;
}

void removeStaleBuildDirs(const std::filesystem::path& parent) {
    std::error_code ec;
    std::vector<std::filesystem::path> stale;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t owner = buildDirOwner(it->path().filename().string());
        struct stat st;
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH && ::lstat(it->path().c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            stale.push_back(it->path());
        }
    }
    for (const auto& dir : stale) (void)RemoveTree(dir);
}

}  // namespace

bool IsBuildDirName(std::string_view name) { return name.starts_with(kBuildDirPrefix); }

Result<std::filesystem::path> MakeBuildDir(const std::filesystem::path& final) {
    std::filesystem::path parent = final.parent_path();
    if (parent.empty()) parent = ".";
    removeStaleBuildDirs(parent);
    const std::string stem = final.filename().string().substr(0, 200);
    std::string pattern =
        (parent / (std::string(kBuildDirPrefix) + stem + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(pathError("mkdir", final.string(), errno));
    return std::filesystem::path(pattern);
}

Status MoveIntoPlace(const std::filesystem::path& built, const std::filesystem::path& final, mode_t mode) {
    if (::chmod(built.c_str(), mode & ~CurrentUmask() & 07777) != 0) {
        return fail(pathError("chmod", final.string(), errno));
    }
    if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
        return fail(pathError("rename", final.string(), errno));
    }
    return {};
}

Result<Fd> AnonymousTempFile() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp";
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
    std::string path = dir + "/zun-tmp-XXXXXX";
    fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd.valid()) return fail(errorf("create temporary file in {}: {}", dir, errno_text(errno)));
    ::unlink(path.c_str());
    return fd;
}

Result<std::string> ReadFromStart(int fd, std::size_t limit) {
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::pread(fd, text.data() + got, limit - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errorf("read: {}", errno_text(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

}  // namespace zun::host
