// Restoring a backup zip or a dump: loaded into a new database and a new
// filestore beside the live ones, then swapped in (restore/swap.hpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backup/backup.hpp"
#include "backup/dumpguard.hpp"
#include "backup/session.hpp"
#include "backup/zip.hpp"
#include "host/fd.hpp"
#include "host/files.hpp"
#include "host/pump.hpp"
#include "restore/copytree.hpp"
#include "restore/journal.hpp"
#include "restore/names.hpp"
#include "restore/swap.hpp"

namespace zun::backup {

namespace fs = std::filesystem;

using host::Fd;
using restore::Journal;
using restore::Session;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kManifestLimit = 16 * 1024 * 1024;

Error pathError(std::string_view what, const fs::path& path, int code) {
    return errorf("{} {}: {}", what, path.string(), errno_text(code));
}

fs::path filestoreOf(const Project& project) { return restore::DataDir(project.dir) / "filestore" / project.database; }

// The mode the restored filestore root gets: the live one's, which the user
// may have narrowed, else what Odoo makes.
mode_t filestoreMode(const fs::path& live) {
    struct stat st;
    if (::lstat(live.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return st.st_mode & 07777;
    return 0755;
}

// What a restore source is, from its first bytes.
Result<std::string> kindOf(int fd) {
    char head[8] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) return fail(errorf("read: {}", errno_text(errno)));
    const std::string_view start(head, static_cast<std::size_t>(n));
    if (LooksLikeZip(start)) return std::string("zip");
    if (start.starts_with("PGDMP")) return std::string("custom dump");
    return std::string("sql dump");
}

// A dump carries no files: the project's filestore goes over into the new
// one as it is. Odoo writes each filestore file once under its checksum and
// never changes it, so sharing the files by reflink or hard link is safe and
// costs no space. Returns the files kept.
Result<std::int64_t> keepFilestore(const fs::path& live, const fs::path& built) {
    struct stat st;
    if (::lstat(live.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        return fail(pathError("stat", live, errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail(errorf("{} is not a directory", live.string()));
    restore::CopyOptions options{.reflink = true, .mayLink = [](const fs::path&) { return true; }};
    auto copied = restore::CopyTree(live, built, options);
    if (!copied) return fail(copied.error());
    return copied->files;
}

Status copyFile(int from, const std::function<Status(std::string_view)>& sink) {
    std::vector<char> buffer(kChunk);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errorf("read: {}", errno_text(errno)));
        if (n == 0) return {};
        at += n;
        if (auto sent = sink({buffer.data(), static_cast<std::size_t>(n)}); !sent) return sent;
    }
}

// Writes the zip's filestore/ entries under `target`, which exists and is
// empty, adding the bytes written to `bytes`. Ends early, with an error, once
// `stop` is set.
Result<std::int64_t> extractFilestore(const ZipReader& zip, const fs::path& target, std::atomic<std::uint64_t>& bytes,
                                      const std::atomic<bool>& stop) {
    std::int64_t files = 0;
    for (const ZipEntry& entry : zip.Entries()) {
        if (!entry.name.starts_with("filestore/")) continue;
        if (stop) return fail(errorf("stopped"));
        if (!IsSafeEntryName(entry.name))
            return fail(errorf("refusing zip entry {:?}: not a plain relative path", entry.name));
        const std::string relative = entry.name.substr(std::string_view("filestore/").size());
        if (relative.empty()) continue;
        const fs::path path = target / relative;
        std::error_code ec;
        fs::create_directories(entry.isDirectory() ? path : path.parent_path(), ec);
        if (ec) return fail(errorf("mkdir {}: {}", path.parent_path().string(), ec.message()));
        if (entry.isDirectory()) continue;
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) return fail(pathError("create", path, errno));
        auto read = zip.Read(entry, [&](std::string_view data) -> Status {
            while (!data.empty()) {
                const ssize_t n = ::write(fd.get(), data.data(), data.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(pathError("write", path, errno));
                data.remove_prefix(static_cast<std::size_t>(n));
            }
            return {};
        });
        if (!read) return fail(read.error());
        ++files;
        bytes += entry.size;
    }
    return files;
}

// Whether the zip's filestore fits beside the live one, before a byte of
// it is written.
Status fitsOnDisk(const ZipReader& zip, int fd, const fs::path& target) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errorf("stat: {}", errno_text(errno)));
    struct statvfs disk;
    if (::statvfs(target.c_str(), &disk) != 0) return fail(pathError("statvfs", target, errno));
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    return CheckDeclaredSizes(zip.Entries(), static_cast<std::uint64_t>(st.st_size), "filestore/", free);
}

// The filestore of a zip extracted on a thread of its own while the dump
// loads: the load waits on the database server, the extraction on the disk.
class FilestoreExtraction {
public:
    FilestoreExtraction(const ZipReader& zip, const fs::path& target)
        : thread_([this, &zip, target] {
              auto files = extractFilestore(zip, target, bytes_, stop_);
              std::lock_guard lock(mutex_);
              files_ = std::move(files);
              finished_ = true;
              changed_.notify_all();
          }) {}
    ~FilestoreExtraction() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    FilestoreExtraction(const FilestoreExtraction&) = delete;
    FilestoreExtraction& operator=(const FilestoreExtraction&) = delete;

    // True once the extraction has ended with an error (the load need not go on).
    bool Failed() {
        std::lock_guard lock(mutex_);
        return finished_ && !files_;
    }
    void Stop() { stop_ = true; }

    // Waits for the end, reporting the bytes written meanwhile.
    Result<std::int64_t> Wait(const Progress& progress) {
        std::unique_lock lock(mutex_);
        while (!finished_) {
            if (progress) progress("filestore", bytes_);
            changed_.wait_for(lock, std::chrono::milliseconds(200));
        }
        if (progress) progress("filestore", bytes_);
        return files_;
    }

private:
    std::atomic<std::uint64_t> bytes_ = 0;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    Result<std::int64_t> files_ = 0;
    std::thread thread_;  // last: it starts once the rest is ready
};

Result<RestoreResult> loadSource(Session& s, const Journal& journal, const RestoreSource& source,
                                 const LoadFunction& load, const Progress& progress) {
    Fd fd(::open(source.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(pathError("open", source.file, errno));
    auto kind = kindOf(fd.get());
    if (!kind) return fail(kind.error());
    RestoreResult result{.kind = *kind};
    auto server = s.server();
    if (!server) return fail(server.error());
    if (auto created = (*server)->Create(journal.staged); !created) return fail(created.error());

    std::uint64_t loaded = 0;
    auto counted = [&](const std::function<Status(std::string_view)>& feed) {
        return [&, feed](std::string_view bytes) -> Status {
            loaded += bytes.size();
            if (progress) progress("database", loaded);
            return feed(bytes);
        };
    };
    if (*kind == "zip") {
        auto zip = ZipReader::Open(fd.get());
        if (!zip) return fail(zip.error());
        const ZipEntry* dump = zip->Find("dump.sql");
        if (dump == nullptr) return fail(errorf("{} holds no dump.sql", source.file.string()));
        if (const ZipEntry* manifest = zip->Find("manifest.json")) {
            auto text = zip->ReadAll(*manifest, kManifestLimit);
            if (!text) return fail(text.error());
            auto decoded = DecodeOdooManifest(*text);
            if (!decoded) return fail(decoded.error());
            result.manifest = *decoded;
        }
        if (auto fits = fitsOnDisk(*zip, fd.get(), journal.built); !fits) return fail(fits.error());
        FilestoreExtraction extraction(*zip, journal.built);
        auto feedUnlessFailed = [&](const std::function<Status(std::string_view)>& feed) {
            return [&, feed](std::string_view bytes) -> Status {
                if (extraction.Failed()) return fail(errorf("the filestore could not be extracted"));
                return feed(bytes);
            };
        };
        auto loadedAll = host::PumpInto([&](int in) { return load(journal.staged, DumpFormat::Sql, in); },
                                        [&](const auto& feed) {
                                            DumpGuard guard(feed);
                                            auto guarded = [&](std::string_view bytes) { return guard.Feed(bytes); };
                                            auto read = zip->Read(*dump, counted(feedUnlessFailed(guarded)));
                                            if (!read) return read;
                                            return guard.Finish();
                                        });
        // A load cut short by a failed extraction reports the extraction's error.
        if (!loadedAll && !extraction.Failed()) {
            extraction.Stop();
            (void)extraction.Wait({});
            return fail(wrap(loadedAll.error(), "cannot load dump.sql: {}", loadedAll.error()));
        }
        auto files = extraction.Wait(progress);
        if (!files) return fail(wrap(files.error(), "cannot extract the filestore: {}", files.error()));
        result.files = *files;
        return result;
    }
    const DumpFormat format = *kind == "custom dump" ? DumpFormat::Custom : DumpFormat::Sql;
    auto loadedAll = host::PumpInto(
        [&](int in) { return load(journal.staged, format, in); },
        [&](const auto& feed) {
            if (format == DumpFormat::Custom) return copyFile(fd.get(), counted(feed));
            DumpGuard guard(feed);
            auto copied = copyFile(fd.get(), counted([&](std::string_view bytes) { return guard.Feed(bytes); }));
            if (!copied) return copied;
            return guard.Finish();
        });
    if (!loadedAll) {
        return fail(wrap(loadedAll.error(), "cannot load {}: {}", source.file.string(), loadedAll.error()));
    }
    if (source.filestore) {
        restore::CopyOptions options{.reflink = true, .mayLink = [](const fs::path&) { return false; }};
        auto copied = restore::CopyTree(*source.filestore, journal.built, options);
        if (!copied) return fail(wrap(copied.error(), "cannot copy the filestore: {}", copied.error()));
        result.files = copied->files;
    } else if (!source.emptyFilestore) {
        auto kept = keepFilestore(filestoreOf(s.project()), journal.built);
        if (!kept) return fail(wrap(kept.error(), "cannot keep the filestore: {}", kept.error()));
        result.files = *kept;
        result.filestoreKept = true;
    }
    return result;
}

Result<RestoreResult> restoreFrom(Session& s, const RestoreSource& source, const LoadFunction& load, bool neutralize,
                                  const Progress& progress) {
    const Project& project = s.project();
    const fs::path dir = BackupsDir(project.dir);
    const fs::path filestore = filestoreOf(project);
    std::error_code ec;
    fs::create_directories(filestore.parent_path(), ec);
    if (ec) return fail(errorf("mkdir {}: {}", filestore.parent_path().string(), ec.message()));
    auto built = host::MakeBuildDir(filestore);
    if (!built) return fail(built.error());
    Journal journal{.op = std::string(restore::kOpRestore),
                    .phase = std::string(restore::kPhasePrepare),
                    .database = project.database,
                    .staged = restore::UniqueDatabaseName(project.database, "restore"),
                    .retired = restore::UniqueDatabaseName(project.database, "old"),
                    .built = *built,
                    .target = filestore,
                    .builtInode = restore::InodeOf(*built)};
    auto undo = [&](const Error& error) -> Result<RestoreResult> {
        journal.phase = restore::kPhasePrepare;
        (void)s.Settle(dir, journal);
        return fail(error);
    };
    if (auto written = s.Record(dir, journal); !written) {
        (void)restore::RemoveIfPresent(*built);
        return fail(written.error());
    }
    auto result = loadSource(s, journal, source, load, progress);
    if (!result) return undo(result.error());
    if (::chmod(built->c_str(), filestoreMode(filestore)) != 0) return undo(pathError("chmod", *built, errno));
    if (neutralize) {
        database::Database settings = project.server;
        settings.Database = journal.staged;
        auto db = database::OpenDatabase(settings);
        if (!db) return undo(db.error());
        auto steps = Neutralize(**db);
        (void)(*db)->Close();
        if (!steps) return undo(steps.error());
        result->neutralized = *steps;
    }

    // From here on the restore goes forward, now or in the next run.
    journal.phase = restore::kPhaseSwap;
    if (auto written = s.Record(dir, journal); !written) return undo(written.error());
    if (auto finished = s.Settle(dir, journal); !finished) {
        // Before the databases were swapped the old state is kept; after
        // that, the next run finishes the restore.
        auto server = s.server();
        if (!server) return fail(finished.error());
        auto staged = (*server)->Exists(journal.staged);
        if (staged && *staged) return undo(finished.error());
        return fail(finished.error());
    }
    return result;
}

}  // namespace

Result<std::string> SourceKind(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(pathError("open", file, errno));
    return kindOf(fd.get());
}

Result<RestoreResult> Restore(const Project& project, const RestoreSource& source, const LoadFunction& load,
                              bool neutralize, const Progress& progress) {
    struct stat st;
    if (::stat(source.file.c_str(), &st) != 0) return fail(pathError("open", source.file, errno));
    if (!S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file", source.file.string()));
    if (source.filestore && source.emptyFilestore) {
        return fail(errorf("a filestore folder and an empty filestore exclude each other"));
    }
    if (source.filestore && ::stat(source.filestore->c_str(), &st) != 0) {
        return fail(pathError("open", *source.filestore, errno));
    }
    auto session = BeginSession(project);
    if (!session) return fail(session.error());
    return restoreFrom(*session, source, load, neutralize, progress);
}

}  // namespace zun::backup
