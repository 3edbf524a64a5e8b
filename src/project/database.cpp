// The sequence that rebuilds the database server instance.

#include "project/database.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "config/settings.hpp"
#include "incus/instance.hpp"
#include "project/failure.hpp"
#include "project/incus_client.hpp"
#include "project/shell.hpp"

namespace zun::project {

namespace {

constexpr const char* kMemory = "4GiB";
constexpr const char* kSuperuser = "postgres";
constexpr auto kReadyPoll = std::chrono::milliseconds(200);

void warnNotDeleted(const Error& error, const Progress& progress) {
    progress(LineKind::Warning, fmt::format("warning: failed to delete existing database instance: {}", error));
}

// Runs `args` as postgres without a terminal, so that a reset confirmed with
// --yes works from a script; what the command prints is shown.
Status runAsSuperuser(incus::Client& client, const incus::Instance& instance, std::vector<std::string> args) {
    return ShellCmd(client, instance, incus::ExecSpec{.Username = kSuperuser, .Args = std::move(args)},
                    SessionMode::NoTerminal);
}

// One round of readiness checks inside the instance: pg_isready every 50 ms
// until PostgreSQL accepts connections on its local socket (which the set-up
// statements use), for at most about 30 s. One session instead of one per
// check: starting a session costs more than the check itself.
const std::vector<std::string> kReadyLoop = {
    "sh", "-c", "i=0; until pg_isready -q; do i=$((i+1)); [ $i -lt 600 ] || exit 1; sleep 0.05; done"};

}  // namespace

Status WaitForPostgres(incus::Client& client, const incus::Instance& instance, const Progress& progress) {
    progress(LineKind::Wait, "waiting for PostgreSQL in " + instance.Name);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + config::InstanceWaitTimeout();
    std::string lastSeen;
    for (;;) {
        auto ready = runAsSuperuser(client, instance, kReadyLoop);
        if (ready) return {};
        lastSeen = "pg_isready: " + describeFailure(ready.error());
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kReadyPoll);
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    return fail(errorf("PostgreSQL in {} was not ready within {:.1f} s (last seen: {})", instance.Name, waited.count(),
                       lastSeen));
}

namespace {

// Starts the instance (the wait includes its address) and waits for its
// PostgreSQL.
Status startServer(incus::Client& client, incus::Instance& instance, const Progress& progress) {
    if (auto started = SetInstanceState(client, instance, "start", progress); !started) {
        return fail(StateChangeError(started.error()));
    }
    return WaitForPostgres(client, instance, progress);
}

// The old server on its way out: renamed out of the way and being deleted
// by the daemon while the new one is created.
struct Removal {
    std::string name;
    incus::Operation deletion;
};

// The server replaced: its address, for the note that /etc/hosts needs
// updating, and its removal under way, if any.
struct OldServer {
    std::string address;
    std::optional<Removal> removal;
};

// Stops the old instance, if there is one, and frees its name. Its files are
// removed in the background (the new server is created meanwhile) when it
// can be renamed; otherwise it is deleted here.
Result<OldServer> destroyServer(incus::Client& client, const std::string& name, const Progress& progress) {
    progress(LineKind::Warning, "Destroy Database Instance");
    // Only an instance the daemon reports is destroyed; a failed lookup
    // counts as none, and the create below then says what is wrong.
    auto existing = incus::GetInstance(client, name);
    if (!existing || *existing == incus::Instance{}) {
        progress(LineKind::Step, "Database instance does not exist, skipping destroy");
        return OldServer{};
    }
    OldServer old{.address = existing->IP4, .removal = std::nullopt};
    // Its data is thrown away: a clean shutdown would only cost time.
    if (auto stopped = SetInstanceState(client, *existing, "stop", progress, incus::Shutdown::Forced); !stopped) {
        return fail(StateChangeError(stopped.error()));
    }
    const std::string doomed = fmt::format("{}-old-{}", name, ::getpid());
    if (incus::Rename(client, name, doomed)) {
        if (auto deletion = incus::DeleteInBackground(client, doomed)) {
            old.removal = Removal{doomed, *deletion};
            return old;
        }
        if (auto deleted = incus::Delete(client, doomed); !deleted) warnNotDeleted(deleted.error(), progress);
        return old;
    }
    if (auto deleted = incus::Delete(client, name); !deleted) warnNotDeleted(deleted.error(), progress);
    return old;
}

// Waits for the old server's files to be gone, so that no work of this
// command is left running in the daemon.
void finishRemoval(incus::Client& client, const std::optional<Removal>& removal, const Progress& progress) {
    if (!removal) return;
    if (auto deleted = incus::AwaitDeletion(client, removal->name, removal->deletion); !deleted) {
        warnNotDeleted(deleted.error(), progress);
    }
}

// Applies the set-up by stopping and starting the server's instance; the
// start waits for PostgreSQL to answer again.
Status restartServer(incus::Client& client, incus::Instance& instance, const Progress& progress) {
    if (auto stopped = SetInstanceState(client, instance, "stop", progress); !stopped) {
        return fail(StateChangeError(stopped.error()));
    }
    return startServer(client, instance, progress);
}

// Runs one statement. psql's results stay out of the output; what it says
// on standard error (its ERROR: lines) comes with the failure, under the
// line that names the statement.
Status runStatement(incus::Client& client, const incus::Instance& instance, const SetupStatement& statement) {
    auto said = RunQuietly([&](int out, int err) {
        return ShellCmdWithInput(client, instance, incus::ExecSpec{.Username = kSuperuser, .Args = statement.Args()},
                                 statement.sql, out, err);
    });
    if (!said) return fail(said.error());
    return {};
}

// The eight statements; a fatal failure ends the sequence after its line.
Status setUpRoles(incus::Client& client, const incus::Instance& instance, const config::ZunDatabase& database,
                  const Progress& progress) {
    progress(LineKind::Step, "Setup User Roles");
    for (const SetupStatement& statement : SetupStatements(database)) {
        if (!statement.subStep.empty()) progress(LineKind::SubStep, statement.subStep);
        auto ran = runStatement(client, instance, statement);
        if (ran) continue;
        if (statement.fatal) return fail(wrap(ran.error(), "{}: {}", statement.failure, describeFailure(ran.error())));
        progress(LineKind::Warning, fmt::format("{}: {}", statement.failure, describeFailure(ran.error())));
        if (!ran.error().hint().empty()) progress(LineKind::Info, ran.error().hint());
    }
    return {};
}

// Values that cannot travel in an argument vector.
Status checkSettings(const config::ZunDatabase& database) {
    const std::pair<const char*, const std::string*> values[] = {
        {"username", &database.Username},
        {"password", &database.Password},
        {"pg_password", &database.PgPassword},
    };
    for (const auto& [name, value] : values) {
        if (value->find('\0') != std::string::npos) {
            return fail(errorf("database {} contains a NUL character", name));
        }
    }
    return {};
}

// "CPU allowance 25 %", or that there is none.
std::string describeAllowance(std::int64_t percent) {
    return percent > 0 ? fmt::format("CPU allowance {} %", percent) : std::string("no CPU limit");
}

// Creates the instance; the daemon unpacks the image meanwhile, which takes
// several seconds.
Status createServer(incus::Client& client, const config::ZunDatabase& database, std::int64_t cpuAllowance,
                    const Progress& progress) {
    progress(LineKind::Step, "Create Database Instance");
    progress(LineKind::Wait, fmt::format("creating {} from image {} ({}, memory {})", database.Host, database.Image,
                                         describeAllowance(cpuAllowance), kMemory));
    if (auto created = incus::Create(client, database.Image, database.Host, cpuAllowance, kMemory); !created)
        return fail(contextError(created.error(), "failed to create database instance"));
    progress(LineKind::SubStep, database.Host + " created");
    return {};
}

// Creates, starts and sets up the new server, then restarts it. Gives the
// new server's address.
Result<std::string> buildServer(incus::Client& client, const config::ZunDatabase& database, std::int64_t cpuAllowance,
                                const Progress& progress) {
    if (auto created = createServer(client, database, cpuAllowance, progress); !created) return fail(created.error());
    auto instance = incus::GetInstance(client, database.Host);
    if (!instance) return fail(instance.error());
    if (auto started = startServer(client, *instance, progress); !started) return fail(started.error());

    if (auto roles = setUpRoles(client, *instance, database, progress); !roles) return fail(roles.error());

    progress(LineKind::Step, "Restart PostgreSQL instance");
    if (auto restarted = restartServer(client, *instance, progress); !restarted) return fail(restarted.error());
    auto now = incus::GetInstance(client, database.Host);
    return now ? now->IP4 : instance->IP4;
}

// /etc/hosts names the server by its address: a new one needs a new line.
void noteAddress(const config::ZunConf& conf, const std::string& before, const std::string& after,
                 const Progress& progress) {
    if (after.empty() || after == before) return;
    const std::string was = before.empty() ? std::string() : fmt::format(" (was {})", before);
    progress(LineKind::Info, fmt::format("{} has the address {}{}: run sudo zun hosts so that {}.{} reaches it",
                                         conf.Database.Host, after, was, conf.Database.Host, conf.System.Domain));
}

}  // namespace

std::string describeFailure(const Error& error) {
    if (!error.message().empty()) return error.message();
    return fmt::format("exit status {}", error.exitStatus());
}

Status ServerSetup(incus::Client& client, const config::ZunConf& conf, const Progress& progress) {
    const config::ZunDatabase database = conf.Database;

    // Everything that can be known to fail is checked before the old server
    // is destroyed.
    if (auto valid = checkSettings(database); !valid) return valid;
    if (auto name = DatabaseServerName(conf); !name) return fail(name.error());
    if (auto image = incus::CheckImage(client, database.Image); !image) return image;

    auto old = destroyServer(client, database.Host, progress);
    if (!old) return fail(old.error());
    auto built = buildServer(client, database, config::DatabaseCPUAllowance(conf), progress);
    finishRemoval(client, old->removal, progress);
    if (!built) return fail(built.error());
    noteAddress(conf, old->address, *built, progress);
    return {};
}

}  // namespace zun::project
