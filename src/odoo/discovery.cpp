#include "odoo/discovery.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "config/branches.hpp"

namespace zun::odoo {
namespace {

namespace fs = std::filesystem;

// Names of the entries of `dir` that are directories themselves (a symbolic
// link is not followed, so a link to a directory does not count).
Result<std::vector<std::string>> directoryNames(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(errorf("open {}: {}", dir.string(), ec.message()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::directory) {
            names.push_back(it->path().filename().string());
        }
    }
    if (ec) return fail(errorf("readdirent {}: {}", dir.string(), ec.message()));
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
