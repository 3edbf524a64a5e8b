// Taking a backup: the dump streamed from the server into the zip as it
// arrives, the manifest, then the filestore.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "backup/backup.hpp"
#include "backup/filestore.hpp"
#include "backup/session.hpp"
#include "backup/zip.hpp"
#include "host/fd.hpp"
#include "host/pump.hpp"
#include "restore/project.hpp"

namespace zun::backup {

namespace fs = std::filesystem;

using host::Fd;

namespace {

Error pathError(std::string_view what, const fs::path& path, int code) {
    return errorf("{} {}: {}", what, path.string(), errno_text(code));
}

Result<OdooManifest> readManifest(const Project& project) {
    database::Database settings = project.server;
    settings.Database = project.database;
    auto db = database::OpenDatabase(settings);
    if (!db) return fail(db.error());
    OdooManifest manifest{
        .DBName = project.database, .Version = project.odooVersion, .MajorVersion = project.odooVersion};
    auto version = (*db)->Execute("SELECT current_setting('server_version_num')");
    if (!version) return fail(version.error());
    if (!version->Values.empty() && version->Values[0][0]) {
        manifest.PGVersion = PGVersionText(std::stoll(*version->Values[0][0]));
    }
    auto hasModules = (*db)->Execute("SELECT to_regclass('ir_module_module') IS NOT NULL");
    if (!hasModules) return fail(hasModules.error());
    if (!hasModules->Values.empty() && hasModules->Values[0][0] == "t") {
        auto modules = (*db)->Execute("SELECT name, latest_version FROM ir_module_module WHERE state = 'installed'");
        if (!modules) return fail(modules.error());
        for (const auto& row : modules->Values) {
            if (row[0]) manifest.Modules[*row[0]] = row[1];
        }
    }
    (void)(*db)->Close();
    return manifest;
}

Result<fs::path> takeInto(const Project& project, const std::string& name, int fd, const DumpFunction& dump,
                          const Progress& progress, const Note& note) {
    ZipWriter zip(fd);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (auto begun = zip.Begin("dump.sql", now); !begun) return fail(begun.error());
    std::uint64_t dumped = 0;
    auto dumpedAll = host::PumpFrom([&](int out) { return dump(project.database, out); },
                                    [&](std::string_view bytes) -> Status {
                                        dumped += bytes.size();
                                        if (progress) progress("database", dumped);
                                        return zip.Write(bytes);
                                    });
    if (!dumpedAll)
        return fail(wrap(dumpedAll.error(), "cannot dump database {}: {}", project.database, dumpedAll.error()));
    if (auto ended = zip.End(); !ended) return fail(ended.error());
    // Read after the dump: the modules it names are then installed in it.
    auto manifest = readManifest(project);
    if (!manifest)
        return fail(wrap(manifest.error(), "cannot read the modules of {}: {}", project.database, manifest.error()));
    if (auto added = zip.Add("manifest.json", EncodeOdooManifest(*manifest), now); !added) return fail(added.error());
    auto filestore = restore::FilestoreSource(project.dir, project.database);
    if (!filestore) return fail(filestore.error());
    auto files = AddFilestore(zip, *filestore, progress, [&](const fs::path& path) {
        if (note) note(fmt::format("{} vanished while the backup was taken; it is left out", path.string()));
    });
    if (!files) return fail(wrap(files.error(), "cannot add the filestore: {}", files.error()));
    if (auto finished = zip.Finish(); !finished) return fail(finished.error());
    if (::fsync(fd) != 0) return fail(errorf("fsync: {}", errno_text(errno)));
    (void)name;
    return BackupPath(project.dir, name);
}

}  // namespace

Result<fs::path> Take(const Project& project, const std::string& name, const DumpFunction& dump,
                      const Progress& progress, const Note& note) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    auto session = BeginSession(project);
    if (!session) return fail(session.error());
    const fs::path final = BackupPath(project.dir, name);
    struct stat st;
    if (::lstat(final.c_str(), &st) == 0) return fail(errorf("backup {} already exists", name));
    std::string temp = (BackupsDir(project.dir) / (std::string(kTempPrefix) + name + "-XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(pathError("create", temp, errno));
    auto taken = takeInto(project, name, fd.get(), dump, progress, note);
    if (taken && ::fchmod(fd.get(), 0600) != 0) taken = fail(pathError("chmod", temp, errno));
    // A finished backup appears in one step and never replaces another.
    if (taken && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
        taken = fail(pathError("rename", final, errno));
    }
    if (!taken) (void)::unlink(temp.c_str());
    return taken;
}

}  // namespace zun::backup
