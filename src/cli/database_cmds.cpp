// The database server commands: db reset, start, stop, restart, logs, psql
// and exec.

#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/printed.hpp"
#include "cli/report.hpp"
#include "incus/instance.hpp"
#include "project/database.hpp"
#include "project/incus_client.hpp"
#include "project/shell.hpp"
#include "ui/style.hpp"

namespace zun::cli {

using project::HintNoTerminal;
using project::ServerSetup;
using project::SessionMode;
using project::ShellCmd;
using project::ShellCmdWithPassword;
using project::StateChangeError;
using project::StateWord;

namespace {

Status databaseReset(const App& app, Context& context, const Invocation& inv) {
    // Every project's database lives there: the question says so.
    auto confirmed = confirmDestructive(
        inv, "reset the " + app.zun->Database.Host + " database server and remove every database on it");
    if (!confirmed) return fail(confirmed.error());
    if (!*confirmed) {
        ui::Warning.Println("reset of the database server cancelled");
        return {};
    }
    // Each step's failure names its step ("failed to create role: ..."):
    // a further prefix would only bury it.
    return ServerSetup(context.Daemon(), *app.zun, PrintedProgress());
}

// The database server instance.
Result<incus::Instance> lookUpServer(Context& context) {
    auto instance = incus::GetInstance(context.Daemon(), context.server);
    if (!instance) return fail(contextError(instance.error(), "instances list failed"));
    return instance;
}

// "<Verb> <host>", the state change, then "<host> <state>".
Status changeState(incus::Client& client, incus::Instance& instance, std::string_view verb, std::string_view action) {
    ui::Step.Println(fmt::format("{} {}", verb, instance.Name));
    if (auto changed = SetInstanceState(client, instance, action); !changed) {
        return fail(StateChangeError(changed.error()));
    }
    auto word = StateWord(client, instance);
    if (!word) return fail(word.error());
    ui::SubStep.Println(instance.Name + " " + *word);
    return {};
}

// The server is there for PostgreSQL: a start ends once it accepts
// connections, so that `zun db start && zun psql` works.
Status startAndAwait(incus::Client& client, incus::Instance& instance) {
    if (auto started = changeState(client, instance, "Starting", "start"); !started) return started;
    if (auto ready = project::WaitForPostgres(client, instance, PrintedProgress()); !ready) return ready;
    ui::SubStep.Println(instance.Name + " accepts connections");
    return {};
}

Status databaseStart(const App&, Context& context, const Invocation&) {
    incus::Client& client = context.Daemon();
    auto instance = lookUpServer(context);
    if (!instance) return fail(instance.error());
    return startAndAwait(client, *instance);
}

Status databaseStop(const App&, Context& context, const Invocation&) {
    incus::Client& client = context.Daemon();
    auto instance = lookUpServer(context);
    if (!instance) return fail(instance.error());
    return changeState(client, *instance, "Stopping", "stop");
}

Status databaseRestart(const App&, Context& context, const Invocation&) {
    incus::Client& client = context.Daemon();
    auto instance = lookUpServer(context);
    if (!instance) return fail(instance.error());
    if (auto stopped = changeState(client, *instance, "Stopping", "stop"); !stopped) return stopped;
    return startAndAwait(client, *instance);
}

// Runs `shell` in the database server, on the terminal unless --no-tty asks
// for separate streams.
Status runInServer(Context& context, const incus::ExecSpec& shell, SessionMode mode) {
    auto instance = lookUpServer(context);
    if (!instance) return fail(instance.error());
    return ShellCmd(context.Daemon(), *instance, shell, mode);
}

SessionMode sessionMode(const Invocation& inv) {
    return inv.getBool("no-tty") ? SessionMode::NoTerminal : SessionMode::Terminal;
}

Status databaseLogs(const App& app, Context& context, const Invocation&) {
    const std::string cluster = fmt::format("postgresql@{}-main.service", app.zun->Database.Version);
    return runInServer(
        context,
        incus::ExecSpec{.Username = "root", .Args = {"journalctl", "-f", "-u", "postgresql.service", "-u", cluster}},
        SessionMode::Terminal);
}

Status databasePSQL(const App& app, Context& context, const Invocation& inv) {
    // The password reaches psql through a password file: an argument or the
    // session's environment would show in the process lists.
    auto instance = lookUpServer(context);
    if (!instance) return fail(instance.error());
    return HintNoTerminal(
        ShellCmdWithPassword(
            context.Daemon(), *instance,
            incus::ExecSpec{.Username = "postgres", .Args = {"psql", "-h", "127.0.0.1", "-U", "postgres", "postgres"}},
            sessionMode(inv), app.zun->Database.PgPassword),
        "echo 'select 1' | zun db psql -T");
}

Status databaseExec(const App&, Context& context, const Invocation& inv) {
    return HintNoTerminal(
        runInServer(context, incus::ExecSpec{.Username = inv.getString("user"), .Args = {"/bin/bash"}},
                    sessionMode(inv)),
        "echo ls | zun db exec -T");
}

Flag noTTYFlag() {
    return boolFlag("no-tty", 'T', false, "Run without a terminal: standard input, output and error stay separate");
}

// Every db command works on the database server through the daemon.
Handler onServer(const App& app, ContextAction action) {
    return inContext(app, Needs::Daemon | Needs::DatabaseServer, std::move(action));
}

}  // namespace

Command databaseFullResetCmd(App& app) {
    return Command{
        .Use = "reset",
        .Short = "Reset the database server",
        .Long = "Reset the database server by creating a new instance and setting up user roles.",
        .Flags = {yesFlag()},
        .Run = onServer(app, databaseReset),
    };
}

Command databaseExecCmd(App& app) {
    return Command{
        .Use = "exec",
        .Short = "Execute a shell in the database instance",
        .Long = "Execute a shell in the database instance to run commands directly on the database server.",
        .Flags = {stringFlag("user", 'U', "postgres", "PostgreSQL username to connect with"), noTTYFlag()},
        .Run = onServer(app, databaseExec),
    };
}

Command databasePSQLCmd(App& app) {
    return Command{
        .Use = "psql",
        .Short = "Open a PostgreSQL shell in the database instance",
        .Long = "Open a PostgreSQL shell in the database instance to interact with the database directly.",
        .Flags = {noTTYFlag()},
        .Run = onServer(app, databasePSQL),
    };
}

Command databaseLogsCmd(App& app) {
    return Command{
        .Use = "logs",
        .Short = "Show database logs",
        .Long = "Show the logs of the database service.",
        .Run = onServer(app, databaseLogs),
    };
}

Command databaseStartCmd(App& app) {
    return Command{
        .Use = "start",
        .Short = "Start the database server",
        .Long = "Start the database server instance to make it available for connections.",
        .Run = onServer(app, databaseStart),
    };
}

Command databaseStopCmd(App& app) {
    return Command{
        .Use = "stop",
        .Short = "Stop the database server",
        .Long = "Stop the database server instance to free up resources.",
        .Run = onServer(app, databaseStop),
    };
}

Command databaseRestartCmd(App& app) {
    return Command{
        .Use = "restart",
        .Short = "Restart the database server",
        .Long = "Restart the database server instance to apply changes or recover from issues.",
        .Run = onServer(app, databaseRestart),
    };
}

}  // namespace zun::cli
