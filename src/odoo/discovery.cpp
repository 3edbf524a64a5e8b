#include "odoo/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include "config/branches.hpp"
#include "host/files.hpp"

namespace zun::odoo {
namespace {

namespace fs = std::filesystem;

// Names of the entries of `dir` that are directories themselves (a symbolic
// link is not followed, so a link to a directory does not count). The entry
// type comes from the directory listing itself: completion reads this on
// every Tab press, and one stat per entry would cost as much again. Build
// directories of a project or checkout in progress are not listed.
Result<std::vector<std::string>> directoryNames(const fs::path& dir) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return fail(errorf("open {}: {}", dir.string(), errno_text(errno)));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(handle);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || host::IsBuildDirName(name)) continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems do not fill in the type.
            struct stat st;
            isDir = ::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) names.emplace_back(name);
    }
    const int code = errno;
    ::closedir(handle);
    if (code != 0) return fail(errorf("readdirent {}: {}", dir.string(), errno_text(code)));
    return names;
}

void sortUnique(std::vector<std::string>& names, bool descending) {
    if (descending) {
        std::sort(names.begin(), names.end(), std::greater<>());
    } else {
        std::sort(names.begin(), names.end());
    }
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

Result<std::vector<std::string>> ListBranchCodes(const fs::path& repoDir) {
    auto names = directoryNames(repoDir);
    if (!names) return fail(names.error());
    const std::vector<std::string> codes = config::GetAllAvailableBranches();
    std::erase_if(*names, [&codes](const std::string& name) {
        return std::find(codes.begin(), codes.end(), name) == codes.end();
    });
    sortUnique(*names, true);
    return names;
}

Result<std::vector<std::string>> ListProjects(const fs::path& projectDir) {
    auto names = directoryNames(projectDir);
    if (!names) return fail(names.error());
    sortUnique(*names, false);
    for (const char* reserved : {"backups", "odoo", "enterprise"}) {
        std::erase(*names, reserved);
    }
    return names;
}

}  // namespace zun::odoo
