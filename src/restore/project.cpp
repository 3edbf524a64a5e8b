#include "restore/project.hpp"

namespace zun::restore {

namespace fs = std::filesystem;

fs::path DataDir(const fs::path& projectDir) { return projectDir / "data"; }
fs::path SnapshotsDir(const fs::path& projectDir) { return projectDir / ".zun" / "snapshots"; }
fs::path BackupsDir(const fs::path& projectDir) { return projectDir / ".zun" / "backups"; }

Result<fs::path> FilestoreSource(const fs::path& projectDir, const std::string& database) {
    const fs::path filestore = DataDir(projectDir) / "filestore" / database;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(filestore, ec))) return filestore;
    const fs::path shown = fs::path("data") / "filestore" / database;
    const fs::path target = fs::canonical(filestore, ec);
    if (ec || !fs::is_directory(target, ec)) {
        return fail(errorf("{} is a symbolic link that leads to no directory", shown.string()));
    }
    const fs::path project = fs::canonical(projectDir, ec);
    const fs::path relative = target.lexically_relative(project);
    if (ec || relative.empty() || *relative.begin() == "..") {
        return fail(errorf("{} is a symbolic link to {}, outside the project: move the files into the project",
                           shown.string(), target.string()));
    }
    return target;
}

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
