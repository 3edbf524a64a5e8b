// `project backup`: the project's database and filestore in the zip format of
// Odoo's database manager, taken, listed, restored and deleted.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "backup/backup.hpp"
#include "backup/dumpguard.hpp"
#include "backup/loadrole.hpp"
#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/printed.hpp"
#include "cli/progress_line.hpp"
#include "cli/report.hpp"
#include "config/odooconf.hpp"
#include "config/zunsconf.hpp"
#include "database/database.hpp"
#include "host/facts.hpp"
#include "host/fd.hpp"
#include "host/files.hpp"
#include "host/pump.hpp"
#include "host/text.hpp"
#include "incus/instance.hpp"
#include "objstore/store.hpp"
#include "project/backup_remote.hpp"
#include "project/database.hpp"
#include "project/database_project.hpp"
#include "project/incus_client.hpp"
#include "project/shell.hpp"
#include "snapshot/names.hpp"
#include "ui/style.hpp"

namespace zun::cli {

using project::DatabaseProject;
using project::DeleteRemoteBackup;
using project::FetchBackup;
using project::ListRemoteBackups;
using project::pgQuoteLiteral;
using project::PushBackup;
using project::RemoteStoreConfigured;
using project::RunQuietly;
using project::ShellCmdWithPasswordAndStreams;
using project::ShellCmdWithStreams;

namespace {

namespace fs = std::filesystem;

struct BackupContext {
    backup::Project project;
    std::string serverInstance;  // the database server's instance (db_host)
};

Result<BackupContext> currentProject(const App& app) {
    auto resolved = ResolveContext(app, Needs::Database);
    if (!resolved) return fail(resolved.error());
    auto project = DatabaseProject<backup::Project>(*resolved);
    if (!project) return fail(project.error());
    return BackupContext{std::move(*project), resolved->database.instance};
}

// pg_dump runs inside the database server's instance as its postgres
// account, over the local socket. A dump is loaded by an account without
// rights there (psql's \! runs as that account), logged in over loopback as
// a load role that owns the new database and nothing else
// (backup/loadrole.hpp).
struct ServerPrograms {
    mutable incus::Client client;
    incus::Instance instance;
    database::Database admin;        // the project's login, which owns what a restore loads
    mutable std::string warnings{};  // what psql said on standard error while a load succeeded

    Status dump(const std::string& database, int out) const {
        const incus::ExecSpec shell{.Username = "postgres", .Args = {"pg_dump", "--no-owner", "--", database}};
        const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nothing < 0) return fail(errorf("open /dev/null: {}", errno_text(errno)));
        auto ran = ShellCmdWithStreams(client, instance, shell, nothing, out);
        ::close(nothing);
        return describe(ran, "pg_dump");
    }

    Status load(const std::string& database, backup::DumpFormat format, int in) const {
        auto role = backup::CreateLoadRole(admin, database);
        if (!role) return fail(role.error());
        auto loaded = loadAs(*role, database, format, in);
        auto handed = backup::DropLoadRole(admin, *role, database);
        if (!loaded) return loaded;
        return handed;
    }

    Status loadAs(const backup::LoadRole& role, const std::string& database, backup::DumpFormat format, int in) const {
        incus::ExecSpec shell{.Username = "nobody"};
        const std::vector<std::string> login = {"--host=127.0.0.1",
                                                fmt::format("--port={}", admin.Port == 0 ? 5432 : admin.Port),
                                                "--username=" + role.name, "--no-password"};
        if (format == backup::DumpFormat::Custom) return loadCustom(role, database, in);
        // After the dump, in the same session: a dump that moved elsewhere
        // did not load into the new database.
        const std::string stillHere = "DO $$BEGIN IF current_database() <> " + pgQuoteLiteral(database) +
                                      " THEN RAISE EXCEPTION 'the dump left the database it was loaded into'; "
                                      "END IF; END$$";
        shell.Args = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"};
        shell.Args.insert(shell.Args.end(), login.begin(), login.end());
        shell.Args.insert(shell.Args.end(), {"--dbname=" + database, "-f", "-", "-c", stillHere});
        shell.Env = {"PGOPTIONS=--client-min-messages=warning"};
        // psql's results (set_config, setval ...) are of no use here; what it
        // says on standard error is kept for the failure, or for afterwards.
        auto said = RunQuietly([&](int out, int err) {
            return describe(ShellCmdWithPasswordAndStreams(client, instance, shell, role.password, in, out, err),
                            "psql");
        });
        if (!said) return fail(said.error());
        warnings += *said;
        return {};
    }

    // A custom archive is turned into the SQL script it holds and loaded as
    // a plain dump, through the same guard: the comments on extensions that
    // pg_dump writes into it are left out there, which pg_restore cannot do
    // while keeping the other comments. One session runs at a time, so the
    // script waits in an unnamed temporary file between the two.
    Status loadCustom(const backup::LoadRole& role, const std::string& database, int in) const {
        auto script = host::AnonymousTempFile();
        if (!script) return fail(script.error());
        const incus::ExecSpec toScript{.Username = "nobody",
                                       .Args = {"pg_restore", "--no-owner", "--no-privileges", "--file=-"}};
        if (auto converted = describe(ShellCmdWithStreams(client, instance, toScript, in, script->get()), "pg_restore");
            !converted) {
            return converted;
        }
        if (::lseek(script->get(), 0, SEEK_SET) != 0) return fail(errorf("lseek: {}", errno_text(errno)));
        return host::PumpInto([&](int sql) { return loadAs(role, database, backup::DumpFormat::Sql, sql); },
                              [&](const host::ByteSink& feed) -> Status {
                                  backup::DumpGuard guard(feed);
                                  std::string buffer(1 << 16, '\0');
                                  for (;;) {
                                      const ssize_t got = ::read(script->get(), buffer.data(), buffer.size());
                                      if (got < 0 && errno == EINTR) continue;
                                      if (got < 0) return fail(errorf("read: {}", errno_text(errno)));
                                      if (got == 0) break;
                                      auto fed =
                                          guard.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                                      if (!fed) return fed;
                                  }
                                  return guard.Finish();
                              });
    }

    static Status describe(Status ran, std::string_view program) {
        if (ran) return ran;
        if (ran.error().exitStatus() != 0 && ran.error().message().empty()) {
            return fail(errorf("{} ended with exit status {}", program, ran.error().exitStatus()));
        }
        return ran;
    }
};

// The programs of the server's instance. The daemon has just told the
// instance's address: the connection goes there, not through the host name
// that only /etc/hosts may know.
Result<ServerPrograms> serverPrograms(const App& app, BackupContext& context) {
    incus::Client client = NewIncusClient(app.zun->Incus);
    auto instance = incus::GetInstance(client, context.serverInstance);
    if (!instance) return fail(instance.error());
    if (!instance->IP4.empty()) context.project.server.Hostname = instance->IP4;
    return ServerPrograms{std::move(client), std::move(*instance), context.project.server};
}

Completion backupNames(const Invocation& inv) {
    Completion completion{.noFileCompletion = true};
    if (!inv.args.empty()) return completion;
    if (auto found = backup::List(host::GetProject().cwd)) {
        for (const auto& info : *found) completion.candidates.push_back(info.Name);
    }
    return completion;
}

Status requireRemoteStore(const App& app) {
    if (RemoteStoreConfigured(app.zun->Backup)) return {};
    return fail(Error(
        "no remote backup store: set backup.type (b2 or s3), endpoint, access_key, secret_key and bucket in zun.yaml"));
}

objstore::Progress transferProgress(ProgressLine& line, std::string_view stage) {
    auto show = line.Callback();
    if (!show) return {};
    return [show, stage = std::string(stage)](std::uint64_t done, std::uint64_t) {
        show(stage, done);
        return true;
    };
}

// A failed upload keeps the local backup, and says so.
Status uploadBackup(const App& app, const std::string& project, const std::string& name, const fs::path& archive) {
    ui::Step.Println("uploading backup " + name + " to bucket " + app.zun->Backup.Bucket);
    ProgressLine progress;
    auto pushed = PushBackup(app.zun->Backup, project, archive, transferProgress(progress, "uploading"));
    progress.Done();
    if (!pushed) {
        return fail(
            oneLineError(pushed.error(), "could not upload backup " + name + " (kept in " + archive.string() + ")"));
    }
    ui::Success.Println("backup " + name + " uploaded");
    return {};
}

// The path of a finished zip; with a remote store configured, takeBackup
// uploads it from there.
Result<fs::path> TakeBackup(const App& app, const std::string& name) {
    auto context = currentProject(app);
    if (!context) return fail(context.error());
    auto programs = serverPrograms(app, *context);
    if (!programs) return fail(oneLineError(programs.error(), "could not take backup " + name));
    ProgressLine progress;
    auto taken = backup::Take(
        context->project, name, [&](const std::string& database, int out) { return programs->dump(database, out); },
        progress.Callback(),
        [&](std::string_view note) {
            progress.Done();
            ui::Warning.Println(std::string(note));
        });
    progress.Done();
    if (!taken) return fail(oneLineError(taken.error(), "could not take backup " + name));
    return taken;
}

Status takeBackup(const App& app, const Invocation& inv) {
    const std::string name = inv.args.empty() ? snapshot::TimeName(std::chrono::system_clock::now()) : inv.args.front();
    if (auto valid = backup::CheckName(name); !valid) return fail(valid.error());
    ui::Step.Println("taking backup " + name);
    auto path = TakeBackup(app, name);
    if (!path) return fail(path.error());
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    ui::Success.PrintFormatted("backup {} taken: {} ({})", name, path->string(), host::HumanSize(ec ? 0 : size));
    if (RemoteStoreConfigured(app.zun->Backup)) return uploadBackup(app, host::GetProject().name, name, *path);
    return {};
}

Status pushBackup(const App& app, Context& context, const Invocation& inv) {
    if (auto remote = requireRemoteStore(app); !remote) return remote;
    const std::string& name = inv.args.front();
    if (auto valid = backup::CheckName(name); !valid) return fail(valid.error());
    const fs::path archive = backup::BackupPath(context.dir.cwd, name);
    std::error_code ec;
    if (!fs::is_regular_file(archive, ec)) return fail(Error("no backup " + name + " in .zun/backups"));
    return uploadBackup(app, context.dir.name, name, archive);
}

Status fetchBackup(const App& app, Context& context, const Invocation& inv) {
    if (auto remote = requireRemoteStore(app); !remote) return remote;
    const std::string& name = inv.args.front();
    if (auto valid = backup::CheckName(name); !valid) return fail(valid.error());
    const std::string& cwd = context.dir.cwd;
    const fs::path dest = backup::BackupPath(cwd, name);
    std::error_code ec;
    if (fs::exists(dest, ec)) {
        return fail(Error("backup " + name + " is here already; delete it first to fetch the remote one"));
    }
    fs::create_directories(backup::BackupsDir(cwd), ec);
    ui::Step.Println("fetching backup " + name + " from bucket " + app.zun->Backup.Bucket);
    ProgressLine progress;
    auto fetched = FetchBackup(app.zun->Backup, context.dir.name, name, dest, transferProgress(progress, "fetching"));
    progress.Done();
    if (!fetched) return fail(oneLineError(fetched.error(), "could not fetch backup " + name));
    ui::Success.PrintFormatted("backup {} fetched: {}", name, dest.string());
    return {};
}

Status listRemoteBackups(const App& app, const Context& context, const Invocation& inv) {
    if (auto remote = requireRemoteStore(app); !remote) return remote;
    auto found = ListRemoteBackups(app.zun->Backup, context.dir.name);
    if (!found) return fail(oneLineError(found.error(), "could not list remote backups"));
    if (inv.getBool("json")) {
        auto rows = nlohmann::ordered_json::array();
        for (const auto& b : *found) rows.push_back({{"name", b.Name}, {"time", b.Modified}, {"size", b.Size}});
        fmt::print("{}\n", rows.dump(2));
        return {};
    }
    if (found->empty()) {
        ui::Info.Println("no remote backups; upload one with zun project backup push");
        return {};
    }
    std::size_t width = 4;
    for (const auto& b : *found) width = std::max(width, b.Name.size());
    fmt::print("{:<{}}  {:<24}  {:>10}\n", "NAME", width, "TIME", "SIZE");
    for (const auto& b : *found)
        fmt::print("{:<{}}  {:<24}  {:>10}\n", b.Name, width, b.Modified, host::HumanSize(b.Size));
    return {};
}

Status listBackups(const App& app, Context& context, const Invocation& inv) {
    if (inv.getBool("remote")) return listRemoteBackups(app, context, inv);
    // A listing right after a killed restore shows the state it leaves.
    if (backup::Interrupted(context.dir.cwd)) {
        auto withDatabase = currentProject(app);
        if (!withDatabase) return fail(withDatabase.error());
        if (auto recovered = backup::Recover(withDatabase->project); !recovered) {
            return fail(oneLineError(recovered.error(), "could not list backups"));
        }
    }
    auto found = backup::List(context.dir.cwd);
    if (!found) return fail(oneLineError(found.error(), "could not list backups"));
    if (inv.getBool("json")) {
        auto rows = nlohmann::ordered_json::array();
        for (const auto& b : *found) {
            rows.push_back({{"name", b.Name}, {"time", b.Time}, {"size", b.Size}, {"path", b.Path.string()}});
        }
        fmt::print("{}\n", rows.dump(2));
        return {};
    }
    if (found->empty()) {
        ui::Info.Println("no backups; take one with zun project backup take");
        return {};
    }
    std::size_t width = 4;
    for (const auto& b : *found) width = std::max(width, b.Name.size());
    fmt::print("{:<{}}  {:<20}  {:>10}\n", "NAME", width, "TIME", "SIZE");
    for (const auto& b : *found) {
        fmt::print("{:<{}}  {:<20}  {:>10}\n", b.Name, width, b.Time,
                   host::HumanSize(static_cast<std::uint64_t>(b.Size)));
    }
    return {};
}

// A backup name of the project, else a file path.
fs::path restoreSource(const std::string& projectDir, const std::string& argument) {
    if (backup::CheckName(argument)) {
        const fs::path path = backup::BackupPath(projectDir, argument);
        std::error_code ec;
        if (fs::exists(path, ec)) return path;
    }
    return fs::absolute(argument);
}

void printNeutralized(const std::vector<backup::NeutralizeStep>& steps) {
    for (const auto& step : steps) {
        if (step.applied) {
            ui::Info.PrintFormatted("neutralize: {} ({}): {} row(s) changed", step.what, step.table, step.changed);
        } else {
            ui::Info.PrintFormatted("neutralize: {}: no table {}", step.what, step.table);
        }
    }
}

// What the restore does, as the confirmation asks it: a zip replaces both,
// a dump the database, its files coming from --filestore, nowhere
// (--empty-filestore) or the project itself.
Result<std::string> restoreAction(const backup::RestoreSource& source) {
    auto kind = backup::SourceKind(source.file);
    if (!kind) return fail(kind.error());
    const std::string file = source.file.string();
    if (*kind == "zip") {
        if (source.filestore || source.emptyFilestore) {
            return fail(errorf("{} is a backup zip with its own filestore: {}", file,
                               "--filestore and --empty-filestore are for a pg_dump file"));
        }
        return "replace the project's database and filestore with " + file;
    }
    const std::string database = "replace the project's database with " + file;
    if (source.filestore) return database + " and its filestore with the files of " + source.filestore->string();
    if (source.emptyFilestore) return database + " and empty its filestore";
    return database + " (its filestore stays as it is)";
}

Status restoreBackup(const App& app, const Invocation& inv) {
    auto context = currentProject(app);
    if (!context) return fail(context.error());
    const std::string& argument = inv.args.front();
    backup::RestoreSource source{.file = restoreSource(context->project.dir, argument),
                                 .emptyFilestore = inv.getBool("empty-filestore")};
    if (const std::string dir = inv.getString("filestore"); !dir.empty()) source.filestore = fs::absolute(dir);
    if (source.filestore && source.emptyFilestore) {
        return fail(Error("--filestore and --empty-filestore exclude each other"));
    }
    auto action = restoreAction(source);
    if (!action) return fail(oneLineError(action.error(), "could not restore " + argument));
    auto confirmed = confirmDestructive(inv, *action);
    if (!confirmed) return fail(confirmed.error());
    if (!*confirmed) {
        ui::Warning.Println("restore of " + argument + " cancelled");
        return {};
    }
    auto programs = serverPrograms(app, *context);
    if (!programs) return fail(oneLineError(programs.error(), "could not restore " + argument));
    ui::Step.Println("restoring " + source.file.string());
    ProgressLine progress;
    auto restored = backup::Restore(
        context->project, source,
        [&](const std::string& database, backup::DumpFormat format, int in) {
            return programs->load(database, format, in);
        },
        inv.getBool("neutralize"), progress.Callback());
    progress.Done();
    if (!restored) return fail(oneLineError(restored.error(), "could not restore " + argument));
    if (!programs->warnings.empty()) ui::Warning.Println(programs->warnings);
    printNeutralized(restored->neutralized);
    std::string from = restored->kind;
    if (restored->manifest && !restored->manifest->Version.empty()) {
        from += fmt::format(" of Odoo {}, database {}", restored->manifest->Version, restored->manifest->DBName);
    }
    if (restored->filestoreKept) {
        ui::Success.PrintFormatted("restored {} ({}, the filestore of {} files kept)", argument, from, restored->files);
    } else {
        ui::Success.PrintFormatted("restored {} ({}, {} filestore files)", argument, from, restored->files);
    }
    return {};
}

Status deleteBackup(const App& app, Context& context, const Invocation& inv) {
    const std::string& name = inv.args.front();
    if (inv.getBool("remote")) {
        if (auto remote = requireRemoteStore(app); !remote) return remote;
        if (auto deleted = DeleteRemoteBackup(app.zun->Backup, context.dir.name, name); !deleted) {
            return fail(oneLineError(deleted.error(), "could not delete remote backup " + name));
        }
        ui::Success.Println("remote backup " + name + " deleted");
        return {};
    }
    if (auto deleted = backup::Delete(context.dir.cwd, name); !deleted) {
        return fail(oneLineError(deleted.error(), "could not delete backup " + name));
    }
    ui::Success.Println("backup " + name + " deleted");
    return {};
}

}  // namespace

Command projectBackupCmd(App& app) {
    Command group{
        .Use = "backup",
        .Short = "Back up and restore the project's database and filestore",
        .Long =
            "Back up the project's database and filestore in the zip format of Odoo's database manager\n"
            "(dump.sql, filestore/, manifest.json) and restore such a zip or a pg_dump file. Backups are\n"
            "kept in the project directory (.zun/backups/NAME.zip). With zun.yaml's backup section naming an\n"
            "S3-compatible store (type b2 or s3, endpoint, access_key, secret_key, bucket), each backup taken\n"
            "is also uploaded there as <project>/NAME.zip; push, fetch, list --remote and delete --remote\n"
            "work on those copies.",
    };
    group.add(Command{
        .Use = "take [NAME]",
        .Short = "Back up the project's database and filestore",
        .Long = "Write a backup of the project's database (pg_dump on the database server, plain SQL without\n"
                "owners) and filestore to .zun/backups/NAME.zip. Without a name the backup is named by the\n"
                "current UTC time (2026-12-16T16-05-12). Names use letters, digits, '.', '_' and '-', start\n"
                "with a letter or digit, and have at most 60 characters.",
        .Args = maximumNArgs(1),
        .Run = [&app](const Invocation& inv) { return takeBackup(app, inv); },
        .Complete = [](const Invocation&, const std::string&) { return Completion{.noFileCompletion = true}; },
    });
    group.add(Command{
        .Use = "list",
        .Aliases = {"ls"},
        .Short = "List the project's backups",
        .Long = "List the project's backups, oldest first: name, time (UTC) and size.",
        .Args = exactArgs(0),
        .Flags = {boolFlag("json", 0, false, "Print the backups as a JSON array"),
                  boolFlag("remote", 0, false, "List the backups in the remote store instead")},
        .Run = inContext(app, Needs::Project, listBackups),
    });
    group.add(Command{
        .Use = "restore NAME|FILE",
        .Short = "Replace the project's database and filestore with a backup",
        .Long = "Replace the project's database and filestore with backup NAME, or with FILE: a zip as Odoo's\n"
                "database manager writes it, or a pg_dump file (custom or plain SQL format). A pg_dump file\n"
                "holds no files: the project's filestore stays as it is, unless --filestore names the folder\n"
                "to take its files from or --empty-filestore asks for none. The backup is loaded into a new\n"
                "database first and swapped in at the end, so a failure leaves the project as it was;\n"
                "sessions on the project's database are ended at the swap and Odoo reconnects. --neutralize\n"
                "switches off outgoing and incoming mail servers and scheduled actions, takes payment providers\n"
                "out of live mode and marks the database as neutralized. Asks twice for confirmation unless\n"
                "--yes is given.",
        .Args = exactArgs(1),
        .Flags = {yesFlag(), boolFlag("neutralize", 0, false, "Cut the restored database off from the outside world"),
                  stringFlag("filestore", 0, "", "Filestore folder restored with a pg_dump file"),
                  boolFlag("empty-filestore", 0, false, "Restore a pg_dump file with an empty filestore")},
        .Run = [&app](const Invocation& inv) { return restoreBackup(app, inv); },
        .Complete =
            [](const Invocation& inv, const std::string&) {
                auto completion = backupNames(inv);
                completion.noFileCompletion = false;
                return completion;
            },
    });
    group.add(Command{
        .Use = "delete NAME",
        .Aliases = {"rm"},
        .Short = "Delete a backup",
        .Long = "Delete backup NAME from .zun/backups, or with --remote from the remote store.",
        .Args = exactArgs(1),
        .Flags = {boolFlag("remote", 0, false, "Delete the remote copy instead")},
        .Run = inContext(app, Needs::Project, deleteBackup),
        .Complete = [](const Invocation& inv, const std::string&) { return backupNames(inv); },
    });
    group.add(Command{
        .Use = "push NAME",
        .Short = "Upload a backup to the remote store",
        .Long = "Upload backup NAME from .zun/backups to the remote store named in zun.yaml's backup section,\n"
                "replacing a remote backup of that name once the upload is complete.",
        .Args = exactArgs(1),
        .Run = inContext(app, Needs::Project, pushBackup),
        .Complete = [](const Invocation& inv, const std::string&) { return backupNames(inv); },
    });
    group.add(Command{
        .Use = "fetch NAME",
        .Short = "Download a backup from the remote store",
        .Long = "Download backup NAME from the remote store into .zun/backups, where restore finds it.",
        .Args = exactArgs(1),
        .Run = inContext(app, Needs::Project, fetchBackup),
        .Complete = [](const Invocation&, const std::string&) { return Completion{.noFileCompletion = true}; },
    });
    return group;
}

}  // namespace zun::cli
