// The database server commands: db reset, start, stop and restart.

#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/database.hpp"
#include "cli/runner.hpp"
#include "incus/instance.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

Status databaseReset(const App& app, const Invocation& inv) {
    auto confirmed = confirmDestructive(inv, "reset the " + app.ZUN->Database.Host + " database server");
    if (!confirmed) return fail(confirmed.error());
    if (!*confirmed) {
        ui::Warning.Println("reset of the database server cancelled");
        return {};
    }
    auto created = DBCreateScript(app);
    if (created || created.error().message().empty()) return created;
    ui::Error.Println(fmt::format("error creating database script: {}", created.error()));
    return fail(alreadyReported());
}

// The database server instance; a failed lookup is printed here.
Result<incus::Instance> lookUpServer(const App& app) {
    auto instance = incus::GetInstance(app.ZUN->Incus, app.ZUN->Database.Host);
    if (!instance) {
        ui::Error.Println(fmt::format("instances list failed: {}", instance.error()));
        return fail(alreadyReported());
    }
    return instance;
}

// "<Verb> <host>", the state change, then "<host> <state>".
Status changeState(const config::ZunIncus& settings, incus::Instance& instance, std::string_view verb,
                   std::string_view action) {
    ui::Step.Println(fmt::format("{} {}", verb, instance.Name));
    if (auto changed = instance.SetState(settings, action); !changed) {
        return fail(incus::ReportSetStateError(changed.error()));
    }
    ui::SubStep.Println(instance.Name + " " + instance.GetState(settings));
    return {};
}

Status databaseStart(const App& app) {
    auto instance = lookUpServer(app);
    if (!instance) return fail(instance.error());
    return changeState(app.ZUN->Incus, *instance, "Starting", "start");
}

Status databaseStop(const App& app) {
    auto instance = lookUpServer(app);
    if (!instance) return fail(instance.error());
    return changeState(app.ZUN->Incus, *instance, "Stopping", "stop");
}

Status databaseRestart(const App& app) {
    auto instance = lookUpServer(app);
    if (!instance) return fail(instance.error());
    if (auto stopped = changeState(app.ZUN->Incus, *instance, "Stopping", "stop"); !stopped) return stopped;
    return changeState(app.ZUN->Incus, *instance, "Starting", "start");
}

Handler bound(App& app, Status (*action)(const App&)) {
    return [&app, action](const Invocation&) { return action(app); };
}

}  // namespace

Command databaseFullResetCmd(App& app) {
    return Command{
        .Use = "reset",
        .Short = "Reset the database server",
        .Long = "Reset the database server by creating a new instance and setting up user roles.",
        .Flags = {yesFlag()},
        .Run = [&app](const Invocation& inv) { return databaseReset(app, inv); },
    };
}

Command databaseStartCmd(App& app) {
    return Command{
        .Use = "start",
        .Short = "Start the database server",
        .Long = "Start the database server instance to make it available for connections.",
        .Run = bound(app, databaseStart),
    };
}

Command databaseStopCmd(App& app) {
    return Command{
        .Use = "stop",
        .Short = "Stop the database server",
        .Long = "Stop the database server instance to free up resources.",
        .Run = bound(app, databaseStop),
    };
}

Command databaseRestartCmd(App& app) {
    return Command{
        .Use = "restart",
        .Short = "Restart the database server",
        .Long = "Restart the database server instance to apply changes or recover from issues.",
        .Run = bound(app, databaseRestart),
    };
}

}  // namespace zun::cli
