/*
 * Takes, lists, deletes and restores project backups, each a zip with a database dump, a manifest
 * and the filestore. Taking and restoring run in a session that holds the directory lock and first
 * settles a restore that a killed run left in the journal. Dump data passes through a pipe between
 * the caller's dump or load function on one thread and the archive or source file on the other. A
 * restore fills a new database and filestore under temporary names, records the change of phase,
 * and only then swaps them in, so a later run knows whether to go back or forward.
 */
#include "backup/backup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/zip.hpp"
#include "host/files.hpp"
#include "snapshot/copytree.hpp"
#include "snapshot/names.hpp"
#include "snapshot/server.hpp"
#include "snapshot/swap.hpp"

namespace zun::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBusy = "another backup command is running in this project";
// CheckName demands a letter or digit first, so no valid backup name can look like a temporary
// file and be removed as one.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kSuffix = ".zip";
// With the suffix the longest file name is 64 bytes; as a temporary, with the prefix, a dash and
// six random characters, it is 72.
constexpr std::size_t kMaxNameLength = 60;
// A widened pipe holds four such chunks.
constexpr std::size_t kChunk = 256 * 1024;
// Bounds manifest.json when it is read into memory whole; the dump goes to a sink instead.
constexpr std::size_t kManifestLimit = 16 * 1024 * 1024;
// The first bytes of a filestore file that tell whether it would shrink.
constexpr std::size_t kSample = 16 * 1024;

// The error number is an argument, read at the call, because building the message may itself
// change errno.
Error pathError(std::string_view what, const fs::path& path, int code) {
    return errorf("{} {}: {}", what, path.string(), errno_text(code));
}

// Sole owner of a file descriptor, with -1 for none. A move leaves -1 behind, so one owner closes
// each descriptor, and the declared moves rule out copying.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    // Setting -1 makes a second call, or the destructor after an early reset, do nothing.
    // Otherwise it could close a number the system has since given to another file. The pipe
    // functions below reset the write end early to signal the end of the data.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

fs::path filestoreOf(const Project& project) { return project.dir / "data" / "filestore" / project.database; }

// A restore under way. "prepare" until the new database and filestore are
// complete, then "swap": from there on it goes forward.
struct Journal {
    std::string phase;
    std::string database;  // the project's database
    std::string staged;    // the restored database under its temporary name
    std::string retired;   // the name the old database gets
    std::string built;     // the new filestore, then the old one after the exchange
    // Where the live filestore belongs; swapOf passes it on as the target.
    std::string filestore;
    // Inode of the new filestore's directory. After the exchange the path in `built` names the old
    // filestore, so the path alone does not tell which of the two it is.
    std::uint64_t builtInode = 0;
};

// The keys must match those readJournal looks up, or an interrupted restore could not be picked up
// again. "op" is written but not looked up there.
Status writeJournal(const fs::path& dir, const Journal& j) {
    return snapshot::WriteJournal(dir, {{"op", "restore"},
                                        {"phase", j.phase},
                                        {"database", j.database},
                                        {"staged", j.staged},
                                        {"retired", j.retired},
                                        {"built", j.built},
                                        {"filestore", j.filestore},
                                        {"built_inode", j.builtInode}});
}

// An empty optional means nothing to recover. at() throws on a missing key, so a Journal with
// silently empty fields is never returned.
Result<std::optional<Journal>> readJournal(const fs::path& dir) {
    return snapshot::ReadJournal(dir, [](const nlohmann::json& doc) {
        return Journal{.phase = doc.at("phase").get<std::string>(),
                       .database = doc.at("database").get<std::string>(),
                       .staged = doc.at("staged").get<std::string>(),
                       .retired = doc.at("retired").get<std::string>(),
                       .built = doc.at("built").get<std::string>(),
                       .filestore = doc.at("filestore").get<std::string>(),
                       .builtInode = doc.at("built_inode").get<std::uint64_t>()};
    });
}

// Both undo and finish describe the swap through this, so a recovering run works on exactly the
// names the killed run recorded.
snapshot::Swap swapOf(const Journal& j) {
    return snapshot::Swap{.database = j.database,
                          .staged = j.staged,
                          .retired = j.retired,
                          .built = j.built,
                          .target = j.filestore,
                          .builtInode = j.builtInode};
}

// Backups left half-written by killed runs.
void removeTemporaries(const fs::path& dir) {
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception. Begin calls this with the lock held, so no temporary of a backup still being
    // taken is removed.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().starts_with(kTempPrefix)) (void)::unlink(entry.path().c_str());
    }
}

// One operation: the lock, the connection to the server, and the recovery of
// a killed run.
struct Session {
    // Only a reference, so the Project given to Begin must outlive the session.
    const Project& project;
    fs::path dir;
    // Declared before the server, so it is destroyed after it and the lock outlasts the
    // connection.
    snapshot::DirLock lock;
    snapshot::Server server;

    // The order matters: the directory must exist to be locked, temporaries and the journal may be
    // touched only under the lock, and recovery needs the server. When recovery fails, so does
    // Begin, and no new work starts on top of an unfinished restore.
    static Result<Session> Begin(const Project& project) {
        if (auto made = snapshot::EnsureDir(project.dir / ".zun"); !made) return fail(made.error());
        const fs::path dir = BackupsDir(project.dir);
        if (auto made = snapshot::EnsureDir(dir); !made) return fail(made.error());
        auto lock = snapshot::DirLock::Take(dir, kBusy);
        if (!lock) return fail(lock.error());
        auto server = snapshot::Server::Open(project.server);
        if (!server) return fail(server.error());
        Session session{project, dir, std::move(*lock), std::move(*server)};
        removeTemporaries(dir);
        if (auto recovered = session.recover(); !recovered) {
            return fail(wrap(recovered.error(), "cannot finish the interrupted restore: {}", recovered.error()));
        }
        return session;
    }

    // Does nothing without a journal. Otherwise the recorded phase decides the direction: "swap"
    // is finished, and anything else is undone, since the live database and filestore have not
    // been touched by then.
    Status recover() {
        auto journal = readJournal(dir);
        if (!journal) return fail(journal.error());
        if (!*journal) return {};
        const Journal& j = **journal;
        // A statement can go on running in the server after its client was killed, so those naming
        // either temporary database are ended before the databases are renamed or dropped.
        for (const auto& name : {j.staged, j.retired}) {
            if (auto ended = server.EndStatementsNaming(name); !ended) return ended;
        }
        return j.phase == "swap" ? finish(j) : undo(j);
    }

    // The journal is removed last. If the undo fails or the run is killed before that, the next
    // session still finds the journal and tries again.
    Status undo(const Journal& j) {
        if (auto undone = snapshot::UndoSwap(server, swapOf(j)); !undone) return undone;
        return snapshot::RemoveJournal(dir);
    }

    // Serves both the first attempt in restoreFrom and a later recovery. As in undo, the journal
    // stays until the swap has succeeded.
    Status finish(const Journal& j) {
        if (auto finished = snapshot::FinishSwap(server, swapOf(j)); !finished) return finished;
        return snapshot::RemoveJournal(dir);
    }
};

// A pipe of 1 MiB rather than 64 KiB: the two threads on its ends then wake
// each other a sixteenth as often. Where the system allows less, the pipe
// stays as it is.
void widenPipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20); }

// Runs `producer` on another thread with the write end of a pipe and hands
// what it writes to `sink` as it arrives. After a sink error the rest is
// read and dropped, so the producer always runs to its end.
Status pumpFrom(const std::function<Status(int)>& producer, const std::function<Status(std::string_view)>& sink) {
    int ends[2];
    // O_CLOEXEC keeps both ends out of programs started meanwhile. A stray copy of the write end
    // in one of them would hold back the end of file the reader waits for.
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errorf("cannot make a pipe: {}", errno_text(errno)));
    Fd reader(ends[0]);
    Fd writer(ends[1]);
    widenPipe(writer.get());
    // Set on the other thread and read here only after join, so it needs no lock.
    Status produced;
    std::thread thread([&] {
        produced = producer(writer.get());
        // Closing the write end gives the loop below its end of file; with it open, the read would
        // wait forever.
        writer.reset();
    });
    Status consumed;
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Only the first error is kept, so a read error does not hide an earlier one from the
            // sink.
            if (consumed) consumed = fail(errorf("read: {}", errno_text(errno)));
            break;
        }
        if (n == 0) break;
        if (consumed) consumed = sink({buffer.data(), static_cast<std::size_t>(n)});
    }
    thread.join();
    // A failed dump comes first, even when the sink failed too; the sink's error is returned only
    // if the producer ended well.
    if (!produced) return produced;
    return consumed;
}

// Runs `consumer` on another thread with the read end of a pipe and feeds it
// what `source` yields. When the consumer ends early (a loader that failed),
// feeding stops.
Status pumpInto(const std::function<Status(int)>& consumer,
                const std::function<Status(const std::function<Status(std::string_view)>&)>& source) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errorf("cannot make a pipe: {}", errno_text(errno)));
    Fd reader(ends[0]);
    Fd writer(ends[1]);
    widenPipe(writer.get());
    (void)::fcntl(writer.get(), F_SETFL, O_NONBLOCK);
    // The read end still belongs to `reader` after the consumer returns, so the pipe may not
    // report that nobody reads any more. This flag tells feed instead.
    std::atomic<bool> done = false;
    Status consumed;
    std::thread thread([&] {
        consumed = consumer(reader.get());
        done = true;
    });
    // Sends all the bytes despite short writes. The write end does not block, so a full pipe gives
    // EAGAIN and the poll waits for room, at most 200 ms at a time, before `done` is looked at
    // again. With a blocking write, a loader that ended while the pipe was full would leave this
    // thread stuck.
    auto feed = [&](std::string_view bytes) -> Status {
        while (!bytes.empty()) {
            if (done) return fail(errorf("the loader ended before its input"));
            const ssize_t n = ::write(writer.get(), bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            // EAGAIN and EINTR are not failures: both go on to the poll and another try.
            if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(errorf("write: {}", errno_text(errno)));
            pollfd wait{.fd = writer.get(), .events = POLLOUT, .revents = 0};
            (void)::poll(&wait, 1, 200);
        }
        return {};
    };
    Status fed = source(feed);
    // Gives the consumer its end of input, also after a source error. Without it a consumer still
    // reading would never return, and neither would the join.
    writer.reset();
    thread.join();
    // When the loader fails, feed usually fails as well, but only with a message that the loader
    // ended early. The loader's own error says why, so it goes first.
    if (!consumed) return consumed;
    return fed;
}

// Connects with the server's settings but to the project's own database, since the module table
// lives there.
Result<OdooManifest> readManifest(const Project& project) {
    database::Database settings = project.server;
    settings.Database = project.database;
    auto db = database::OpenDatabase(settings);
    if (!db) return fail(db.error());
    OdooManifest manifest{
        .DBName = project.database, .Version = project.odooVersion, .MajorVersion = project.odooVersion};
    // PostgreSQL gives its version here as one number in text form, such as 160002 for 16.2.
    auto version = (*db)->Execute("SELECT current_setting('server_version_num')");
    if (!version) return fail(version.error());
    if (!version->Values.empty() && version->Values[0][0]) {
        manifest.PGVersion = PGVersionText(std::stoll(*version->Values[0][0]));
    }
    // to_regclass gives NULL for an unknown table instead of an error, so a database without the
    // module table yields a manifest that lists no modules.
    auto hasModules = (*db)->Execute("SELECT to_regclass('ir_module_module') IS NOT NULL");
    if (!hasModules) return fail(hasModules.error());
    if (!hasModules->Values.empty() && hasModules->Values[0][0] == "t") {
        auto modules = (*db)->Execute("SELECT name, latest_version FROM ir_module_module WHERE state = 'installed'");
        if (!modules) return fail(modules.error());
        for (const auto& row : modules->Values) {
            // A row without a name is skipped, while a NULL version is stored as it comes.
            if (row[0]) manifest.Modules[*row[0]] = row[1];
        }
    }
    (void)(*db)->Close();
    return manifest;
}

std::int64_t mtimeOf(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtime); }

// Adds every regular file under `root` as filestore/<relative path>.
Result<std::int64_t> addFilestore(ZipWriter& zip, const fs::path& root, const Progress& progress) {
    std::int64_t files = 0;
    std::uint64_t bytes = 0;
    std::error_code ec;
    // symlink_status does not follow links, so a missing filestore and a link in its place both
    // count as zero files, not as an error.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return files;
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_regular_file follows links, so links need the second test. The paths are collected
        // first and then sorted, which makes the order of the entries independent of the
        // directory's own order.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) paths.push_back(it->path());
    }
    if (ec) return fail(errorf("cannot read {}: {}", root.string(), ec.message()));
    std::sort(paths.begin(), paths.end());
    std::vector<char> buffer(kChunk);
    for (const auto& path : paths) {
        // O_NOFOLLOW makes the open fail if the file was replaced by a symbolic link since the
        // listing, instead of archiving what the link points to.
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return fail(pathError("open", path, errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
        const std::string name = "filestore/" + fs::relative(path, root).generic_string();
        // An entry can begin only after the first read, because its packing depends on the first
        // bytes. For an empty file that read returns 0: the entry is begun, the loop ends, and an
        // empty entry is written.
        bool begun = false;
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(pathError("read", path, errno));
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            if (!begun) {
                // Images and PDFs, most of a filestore, do not shrink:
                // deflating them would only cost time.
                const Packing packing =
                    LooksIncompressible(piece.substr(0, kSample)) ? Packing::DeflateStored : Packing::Deflate;
                if (auto started = zip.Begin(name, mtimeOf(st), packing); !started) return fail(started.error());
                begun = true;
            }
            if (n == 0) break;
            if (auto written = zip.Write(piece); !written) return fail(written.error());
            // Runs on across files, so progress reports the total so far and not the size of one
            // file.
            bytes += static_cast<std::uint64_t>(n);
        }
        if (auto ended = zip.End(); !ended) return fail(ended.error());
        ++files;
        if (progress) progress("filestore", bytes);
    }
    return files;
}

// Writes dump.sql, then manifest.json, then the filestore. The path it returns is the final one,
// although the file still has its temporary name until Take renames it.
Result<fs::path> takeInto(Session& s, const std::string& name, int fd, const DumpFunction& dump,
                          const Progress& progress) {
    const Project& project = s.project;
    ZipWriter zip(fd);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (auto begun = zip.Begin("dump.sql", now); !begun) return fail(begun.error());
    std::uint64_t dumped = 0;
    // Only the dump function runs on the other thread. The sink runs on this one, so the zip
    // writer and the counter need no lock.
    auto dumpedAll = pumpFrom([&](int out) { return dump(project.database, out); },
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
    auto files = addFilestore(zip, filestoreOf(project), progress);
    if (!files) return fail(wrap(files.error(), "cannot add the filestore: {}", files.error()));
    if (auto finished = zip.Finish(); !finished) return fail(finished.error());
    // Forces the data to disk before Take gives the file its final name, so that name does not go
    // to contents held only in memory.
    if (::fsync(fd) != 0) return fail(errorf("fsync: {}", errno_text(errno)));
    (void)name;
    return BackupPath(project.dir, name);
}

// What a restore source is, from its first bytes.
Result<std::string> kindOf(int fd) {
    char head[8] = {};
    // pread leaves the file position alone. A short or empty file gives fewer bytes, matches
    // neither signature and counts as an SQL dump.
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) return fail(errorf("read: {}", errno_text(errno)));
    const std::string_view start(head, static_cast<std::size_t>(n));
    if (LooksLikeZip(start)) return std::string("zip");
    // pg_dump's custom format starts with these five letters. loadSource compares the strings
    // returned here and passes them to the caller as the result's kind.
    if (start.starts_with("PGDMP")) return std::string("custom dump");
    return std::string("sql dump");
}

// Reads from offset 0 with its own position, whatever the descriptor's is. The first sink error
// ends the copy, which is how a loader that ended early stops it.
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
        // Checked between entries only, so a file already being written is completed first.
        if (stop) return fail(errorf("stopped"));
        // Must come before the name is joined to the target, where something like
        // filestore/../../x would lead outside it.
        if (!IsSafeEntryName(entry.name))
            return fail(errorf("refusing zip entry {:?}: not a plain relative path", entry.name));
        // filestore/ab/abcd becomes ab/abcd. The entry for filestore/ itself leaves nothing and is
        // skipped, since the target already exists.
        const std::string relative = entry.name.substr(std::string_view("filestore/").size());
        if (relative.empty()) continue;
        const fs::path path = target / relative;
        std::error_code ec;
        // A zip need not list its directories, so the parents are created for each file as well.
        fs::create_directories(entry.isDirectory() ? path : path.parent_path(), ec);
        if (ec) return fail(errorf("mkdir {}: {}", path.parent_path().string(), ec.message()));
        if (entry.isDirectory()) continue;
        // The target starts empty, so O_EXCL turns a second entry of the same name into an error
        // instead of a silent overwrite.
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
        // Added once a file is complete, so the progress shown by Wait moves file by file.
        bytes += entry.size;
    }
    return files;
}

// The filestore of a zip extracted on a thread of its own while the dump
// loads: the load waits on the database server, the extraction on the disk.
class FilestoreExtraction {
public:
    // The thread refers to `zip`, which must outlive this object, but copies `target`: loadSource
    // passes a string, and the path made from it is gone once the constructor returns.
    FilestoreExtraction(const ZipReader& zip, const fs::path& target)
        : thread_([this, &zip, target] {
              auto files = extractFilestore(zip, target, bytes_, stop_);
              // Taken only to publish the outcome, not during the extraction, so Failed and Wait
              // can get the lock meanwhile.
              std::lock_guard lock(mutex_);
              files_ = std::move(files);
              finished_ = true;
              changed_.notify_all();
          }) {}
    // The thread uses the other members, so it has to end before they are destroyed. Setting the
    // flag shortens the wait to the file in progress, which matters when loadSource returns early.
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
        // wait_for releases the lock while it sleeps, so the thread can publish its result. The
        // 200 ms limit gives about five progress reports a second, and an empty `progress` just
        // waits.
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
    // Guarded by mutex_, as is files_, whose value means something only once this is true.
    bool finished_ = false;
    Result<std::int64_t> files_ = 0;
    std::thread thread_;  // last: it starts once the rest is ready
};

// Fills the staged database and the built filestore and leaves the live ones alone. It does not
// clean up after an error; restoreFrom does that through the journal.
Result<RestoreResult> loadSource(Session& s, const Journal& journal, const RestoreSource& source,
                                 const LoadFunction& load, const Progress& progress) {
    Fd fd(::open(source.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(pathError("open", source.file, errno));
    auto kind = kindOf(fd.get());
    if (!kind) return fail(kind.error());
    RestoreResult result{.kind = *kind};
    // The journal already holds this name, so a run killed right after this line leaves no
    // database that recovery does not know of.
    if (auto created = s.server.Create(journal.staged); !created) return fail(created.error());

    std::uint64_t loaded = 0;
    // Wraps a feed with the byte count and the progress report. The feed is captured by copy
    // because the parameter may be a temporary that is gone before the returned function is
    // called.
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
        // A zip without a manifest is still restored, but one whose manifest cannot be read or
        // decoded is refused before anything is loaded.
        if (const ZipEntry* manifest = zip->Find("manifest.json")) {
            auto text = zip->ReadAll(*manifest, kManifestLimit);
            if (!text) return fail(text.error());
            auto decoded = DecodeOdooManifest(*text);
            if (!decoded) return fail(decoded.error());
            result.manifest = *decoded;
        }
        // From here two threads read the same zip, this one the dump and the other the filestore,
        // so ZipReader::Read has to allow calls at the same time.
        FilestoreExtraction extraction(*zip, journal.built);
        // Asks before each piece of the dump, so a long load stops soon after the extraction
        // fails.
        auto feedUnlessFailed = [&](const std::function<Status(std::string_view)>& feed) {
            return [&, feed](std::string_view bytes) -> Status {
                if (extraction.Failed()) return fail(errorf("the filestore could not be extracted"));
                return feed(bytes);
            };
        };
        auto loadedAll = pumpInto([&](int in) { return load(journal.staged, DumpFormat::Sql, in); },
                                  [&](const auto& feed) { return zip->Read(*dump, counted(feedUnlessFailed(feed))); });
        // A load cut short by a failed extraction reports the extraction's error.
        if (!loadedAll && !extraction.Failed()) {
            // Ends the extraction before returning, so nothing still writes to the built directory
            // when restoreFrom undoes the work.
            extraction.Stop();
            (void)extraction.Wait({});
            return fail(wrap(loadedAll.error(), "cannot load dump.sql: {}", loadedAll.error()));
        }
        // Also reached when the extraction failed; Wait then returns its error at once.
        auto files = extraction.Wait(progress);
        if (!files) return fail(wrap(files.error(), "cannot extract the filestore: {}", files.error()));
        result.files = *files;
        return result;
    }
    const DumpFormat format = *kind == "custom dump" ? DumpFormat::Custom : DumpFormat::Sql;
    auto loadedAll = pumpInto([&](int in) { return load(journal.staged, format, in); },
                              [&](const auto& feed) { return copyFile(fd.get(), counted(feed)); });
    if (!loadedAll) {
        return fail(wrap(loadedAll.error(), "cannot load {}: {}", source.file.string(), loadedAll.error()));
    }
    // Only plain dumps get here, and they hold no files, so the caller may name a directory to
    // copy. Without one the built directory stays empty.
    if (source.filestore) {
        // Hard links are refused for every file: source and copy would share one inode, and a
        // change in place to one would show in the other. A reflink shares blocks only until one
        // side is written.
        snapshot::CopyOptions options{.reflink = true, .mayLink = [](const fs::path&) { return false; }};
        auto copied = snapshot::CopyTree(*source.filestore, journal.built, options);
        if (!copied) return fail(wrap(copied.error(), "cannot copy the filestore: {}", copied.error()));
        result.files = copied->files;
    }
    return result;
}

// Builds everything beside the live state first. Up to the change of phase an error undoes the
// work and leaves the project as it was; after that the swap is what remains to be done.
Result<RestoreResult> restoreFrom(Session& s, const RestoreSource& source, const LoadFunction& load, bool neutralize,
                                  const Progress& progress) {
    const Project& project = s.project;
    const fs::path filestore = filestoreOf(project);
    std::error_code ec;
    // The project may not have had a filestore yet, so its parent directory is created before the
    // build directory.
    fs::create_directories(filestore.parent_path(), ec);
    if (ec) return fail(errorf("mkdir {}: {}", filestore.parent_path().string(), ec.message()));
    auto built = host::MakeBuildDir(filestore);
    if (!built) return fail(built.error());
    Journal journal{.phase = "prepare",
                    .database = project.database,
                    .staged = snapshot::UniqueDatabaseName(project.database, "restore"),
                    .retired = snapshot::UniqueDatabaseName(project.database, "old"),
                    .built = built->string(),
                    .filestore = filestore.string(),
                    .builtInode = snapshot::InodeOf(*built)};
    // recover reads the journal from disk and so acts on the phase that was really recorded. Its
    // own result is dropped in favour of the original error; if it fails, the journal stays for
    // the next session.
    auto undo = [&](const Error& error) -> Result<RestoreResult> {
        (void)s.recover();
        return fail(error);
    };
    // Written before loadSource creates the database, so a killed run leaves its names on record.
    // If this write fails, the build directory is all there is to remove.
    if (auto written = writeJournal(s.dir, journal); !written) {
        (void)snapshot::RemoveIfPresent(*built);
        return fail(written.error());
    }
    auto result = loadSource(s, journal, source, load, progress);
    if (!result) return undo(result.error());
    if (::chmod(built->c_str(), 0755) != 0) return undo(pathError("chmod", *built, errno));
    // Done under the temporary name, so the database does not go live before it is neutralized.
    // The connection is closed again before the swap, because PostgreSQL does not rename a
    // database that others are connected to.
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
    journal.phase = "swap";
    // Must be on record before the first live name changes. If the run is killed during the swap,
    // the next session then finishes it instead of dropping the new database.
    if (auto written = writeJournal(s.dir, journal); !written) return undo(written.error());
    if (auto finished = s.finish(journal); !finished) {
        // Before the databases were swapped the old state is kept; after
        // that, the next run finishes the restore.
        auto staged = s.server.Exists(journal.staged);
        // The temporary name tells the two cases apart, since it is gone once the new database has
        // taken the project's name. When the server cannot answer, nothing is undone here.
        if (staged && *staged) {
            journal.phase = "prepare";
            (void)s.undo(journal);
        }
        return fail(finished.error());
    }
    return result;
}

}  // namespace

fs::path BackupsDir(const fs::path& projectDir) { return projectDir / ".zun" / "backups"; }

// Joins the name as it stands, so Take and Delete run CheckName first: a name with a slash would
// lead out of the directory.
fs::path BackupPath(const fs::path& projectDir, const std::string& name) {
    return BackupsDir(projectDir) / (name + std::string(kSuffix));
}

// Keeps a name to one plain path component that starts with neither a dot nor a dash.
// "before-upgrade_2.1" passes, while ".hidden", "-x", "a/b" and "a..b" are refused.
Status CheckName(std::string_view name) {
    auto refused = [&](std::string_view reason) { return fail(errorf("invalid backup name {:?}: {}", name, reason)); };
    if (name.empty()) return refused("it is empty");
    if (name.size() > kMaxNameLength) return refused(fmt::format("it is longer than {} characters", kMaxNameLength));
    // Written out because std::isalnum depends on the locale and is undefined for negative char
    // values, which bytes outside ASCII can have.
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(name.front())) return refused("it must start with a letter or a digit");
    for (char c : name) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return refused("use only letters, digits, '.', '_' and '-'");
    }
    if (name.find("..") != std::string_view::npos) return refused("it must not contain \"..\"");
    return {};
}

// Takes no lock: Take renames a finished file into place, so a backup shows up here complete or
// not at all.
Result<std::vector<BackupInfo>> List(const fs::path& projectDir) {
    const fs::path dir = BackupsDir(projectDir);
    std::vector<BackupInfo> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        // The directory is made by the first command that needs it, so its absence means an empty
        // list.
        if (ec == std::errc::no_such_file_or_directory) return found;
        return fail(errorf("cannot read {}: {}", dir.string(), ec.message()));
    }
    for (const auto& entry : it) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(kSuffix)) continue;
        // nightly.zip is listed as nightly, the name that Delete expects.
        const std::string name = file.substr(0, file.size() - kSuffix.size());
        struct stat st;
        // Skips names that Delete would refuse, files that vanished since the directory was read,
        // and anything but regular files. lstat does not follow links, so those are left out too.
        if (!CheckName(name) || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({.Name = name,
                         .Path = entry.path(),
                         .Size = static_cast<std::int64_t>(st.st_size),
                         .Time = snapshot::TimeText(std::chrono::system_clock::from_time_t(st.st_mtime))});
    }
    // Compares the times as text, so the oldest comes first only as long as TimeText gives text
    // that sorts by time. Equal times fall back to the name.
    std::sort(found.begin(), found.end(), [](const BackupInfo& a, const BackupInfo& b) {
        return std::tie(a.Time, a.Name) < std::tie(b.Time, b.Name);
    });
    return found;
}

Result<fs::path> Take(const Project& project, const std::string& name, const DumpFunction& dump,
                      const Progress& progress) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    auto session = Session::Begin(project);
    if (!session) return fail(session.error());
    const fs::path final = BackupPath(project.dir, name);
    struct stat st;
    // Refuses early, before a long dump. The rename below checks again, since a file could appear
    // under that name in the meantime.
    if (::lstat(final.c_str(), &st) == 0) return fail(errorf("backup {} already exists", name));
    // In the same directory as the final file, because a rename works only within one filesystem.
    // The prefix lets a later session find and remove it if this run is killed.
    std::string temp = (session->dir / (std::string(kTempPrefix) + name + "-XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(pathError("create", temp, errno));
    auto taken = takeInto(*session, name, fd.get(), dump, progress);
    if (taken && ::fchmod(fd.get(), 0600) != 0) taken = fail(pathError("chmod", temp, errno));
    // A finished backup appears in one step and never replaces another.
    if (taken && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
        taken = fail(pathError("rename", final, errno));
    }
    // Covers each failure above, a refused rename included; after a successful rename the
    // temporary name no longer exists.
    if (!taken) (void)::unlink(temp.c_str());
    return taken;
}

Result<RestoreResult> Restore(const Project& project, const RestoreSource& source, const LoadFunction& load,
                              bool neutralize, const Progress& progress) {
    struct stat st;
    // The paths are checked before the session begins, so a mistyped one fails without a
    // connection to the server. stat follows links, so a link to a regular file is accepted.
    if (::stat(source.file.c_str(), &st) != 0) return fail(pathError("open", source.file, errno));
    if (!S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file", source.file.string()));
    if (source.filestore && ::stat(source.filestore->c_str(), &st) != 0) {
        return fail(pathError("open", *source.filestore, errno));
    }
    auto session = Session::Begin(project);
    if (!session) return fail(session.error());
    return restoreFrom(*session, source, load, neutralize, progress);
}

// Needs no server, so it takes the lock alone instead of a whole session, and leaves an
// interrupted restore as it is.
Status Delete(const fs::path& projectDir, const std::string& name) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    // Taking the lock needs the directory. Creating it lets a project without backups get the
    // plain "no backup named" answer.
    if (auto made = snapshot::EnsureDir(BackupsDir(projectDir)); !made) return made;
    auto lock = snapshot::DirLock::Take(BackupsDir(projectDir), kBusy);
    if (!lock) return fail(lock.error());
    const fs::path path = BackupPath(projectDir, name);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return fail(errorf("no backup named {}", name));
        return fail(pathError("remove", path, errno));
    }
    return {};
}

// Looks only for the journal and takes no lock, so it is also true while another process is in the
// middle of a restore.
bool Interrupted(const fs::path& projectDir) {
    struct stat st;
    return ::lstat(snapshot::JournalPath(BackupsDir(projectDir)).c_str(), &st) == 0;
}

// Begin does the recovery itself; the session is then dropped, which releases the lock.
Status Recover(const Project& project) {
    auto session = Session::Begin(project);
    if (!session) return fail(session.error());
    return {};
}

}  // namespace zun::backup
