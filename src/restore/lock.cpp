#include "restore/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "restore/swap.hpp"

namespace zun::restore {

namespace fs = std::filesystem;

Result<DirLock> DirLock::Take(const fs::path& dir, std::string_view busy) {
    const fs::path path = dir / ".lock";
    host::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(errorf("open {}: {}", path.string(), errno_text(errno)));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(Error(std::string(busy)));
        return fail(errorf("lock {}: {}", path.string(), errno_text(errno)));
    }
    return DirLock(std::move(fd));
}

Result<DirLock> LockProject(const fs::path& projectDir) {
    const fs::path dir = projectDir / ".zun";
    if (auto made = EnsureRealDir(dir); !made) return fail(made.error());
    return DirLock::Take(dir, kProjectBusy);
}

}  // namespace zun::restore
