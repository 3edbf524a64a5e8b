#include "restore/project.hpp"

namespace zun::restore {

namespace fs = std::filesystem;

fs::path DataDir(const fs::path& projectDir) { return projectDir / "data"; }
fs::path SnapshotsDir(const fs::path& projectDir) { return projectDir / ".zun" / "snapshots"; }
fs::path BackupsDir(const fs::path& projectDir) { return projectDir / ".zun" / "backups"; }

Result<std::vector<fs::directory_entry>> FolderEntries(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return entries;
        return fail(errorf("cannot read {}: {}", dir.string(), ec.message()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(errorf("cannot read {}: {}", dir.string(), ec.message()));
        entries.push_back(*it);
    }
    return entries;
}

}  // namespace zun::restore
