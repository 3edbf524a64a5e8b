// The sequence that rebuilds the database server instance.

#include "cli/database.hpp"

#include <chrono>
#include <thread>

#include "cli/incus_client.hpp"
#include "cli/report.hpp"
#include "cli/shell.hpp"
#include "config/settings.hpp"
#include "incus/instance.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

constexpr std::int64_t kCPUAllowance = 4;
constexpr const char* kMemory = "4GiB";
constexpr const char* kSuperuser = "postgres";
constexpr auto kReadyPoll = std::chrono::milliseconds(200);

// Runs `args` as postgres without a terminal, so that a reset confirmed with
// --yes works from a script; what the command prints is shown.
Status runAsSuperuser(incus::Client& client, const incus::Instance& instance, std::vector<std::string> args) {
    return ShellCmd(client, instance, incus::Shell{.Username = kSuperuser, .Args = std::move(args)},
                    SessionMode::NoTerminal);
}

// What keeps the server from being ready, or an empty text once it is: the
// instance has an address for the clients outside, and PostgreSQL accepts
// connections on its local socket, which is what the set-up statements use.
std::string notReadyYet(incus::Client& client, const incus::Instance& instance) {
    auto current = incus::GetInstance(client, instance.Name);
    if (!current) return current.error().message();
    if (current->IP4.empty()) return "no IPv4 address";
    auto ready = runAsSuperuser(client, instance, {"pg_isready", "-q"});
    if (!ready) return "pg_isready: " + describeFailure(ready.error());
    return "";
}

// Polls until the server is ready, within the instance wait.
Status waitForPostgres(incus::Client& client, const incus::Instance& instance) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + config::InstanceWaitTimeout();
    std::string lastSeen;
    for (;;) {
        lastSeen = notReadyYet(client, instance);
        if (lastSeen.empty()) return {};
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kReadyPoll);
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    return fail(errorf("PostgreSQL in {} was not ready within {:.1f} s (last seen: {})", instance.Name, waited.count(),
                       lastSeen));
}

// Starts the instance and waits for its PostgreSQL.
Status startServer(incus::Client& client, incus::Instance& instance) {
    if (auto started = SetInstanceState(client, instance, "start"); !started) {
        return fail(SetStateFailed(started.error()));
    }
    return waitForPostgres(client, instance);
}

// Stops and deletes the old instance, if there is one. The daemon's answers
// are awaited, so the name is free when this returns.
Status destroyServer(incus::Client& client, const std::string& name) {
    ui::Warning.Println("Destroy Database Instance");
    // Only an instance the daemon reports is destroyed; a failed lookup
    // counts as none, and the create below then says what is wrong.
    auto existing = incus::GetInstance(client, name);
    if (!existing || *existing == incus::Instance{}) {
        ui::Step.Println("Database instance does not exist, skipping destroy");
        return {};
    }
    if (auto stopped = SetInstanceState(client, *existing, "stop"); !stopped) {
        return fail(SetStateFailed(stopped.error()));
    }
    if (auto deleted = incus::Delete(client, name); !deleted) {
        ui::Warning.Println(fmt::format("warning: failed to delete existing database instance: {}", deleted.error()));
    }
    return {};
}

// The eight statements; a fatal failure ends the sequence after its line.
Status setUpRoles(incus::Client& client, const incus::Instance& instance, const config::ZunDatabase& database) {
    ui::Step.Println("Setup User Roles");
    for (const SetupStatement& statement : SetupStatements(database)) {
        if (!statement.subStep.empty()) ui::SubStep.Println(statement.subStep);
        auto ran = ShellCmdWithInput(client, instance, incus::Shell{.Username = kSuperuser, .Args = statement.Args()},
                                     statement.sql);
        if (ran) continue;
        if (statement.fatal) {
            ui::Error.Println(fmt::format("{}: {}", statement.failure, describeFailure(ran.error())));
            return fail(shownFailure());
        }
        ui::Warning.Println(fmt::format("{}: {}", statement.failure, describeFailure(ran.error())));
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

}  // namespace

std::string describeFailure(const Error& error) {
    if (!error.message().empty()) return error.message();
    return fmt::format("exit status {}", error.exitStatus());
}

Status DBCreateScript(const App& app) {
    const config::ZunDatabase database = app.ZUN->Database;
    incus::Client client = NewIncusClient(app.ZUN->Incus);

    // Everything that can be known to fail is checked before the old server
    // is destroyed.
    if (auto valid = checkSettings(database); !valid) return valid;
    if (auto image = incus::CheckImage(client, database.Image); !image) return image;

    if (auto destroyed = destroyServer(client, database.Host); !destroyed) return destroyed;

    ui::Step.Println("Create Database Instance");
    if (auto created = incus::Create(client, database.Image, database.Host, kCPUAllowance, kMemory); !created) {
        ui::Error.Println(fmt::format("failed to create database instance: {}", created.error()));
        return created;
    }
    auto instance = incus::GetInstance(client, database.Host);
    if (!instance) return fail(instance.error());
    if (auto started = startServer(client, *instance); !started) return started;

    if (auto roles = setUpRoles(client, *instance, database); !roles) return roles;

    ui::Step.Println("Restart PostgreSQL instance");
    if (auto stopped = SetInstanceState(client, *instance, "stop"); !stopped) {
        return fail(SetStateFailed(stopped.error()));
    }
    return startServer(client, *instance);
}

}  // namespace zun::cli
