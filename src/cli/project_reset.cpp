// project reset: the project's instance stopped, its data directory emptied
// and its database dropped on the shared database server.

#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/printed.hpp"
#include "cli/report.hpp"
#include "config/odooconf.hpp"
#include "host/facts.hpp"
#include "host/files.hpp"
#include "incus/instance.hpp"
#include "project/database.hpp"
#include "project/database_project.hpp"
#include "project/incus_client.hpp"
#include "project/shell.hpp"
#include "restore/session.hpp"
#include "ui/style.hpp"

namespace zun::cli {

using project::DatabaseProject;
using project::describeFailure;
using project::SessionMode;
using project::ShellCmd;
using project::StateChangeError;

namespace {

// The database name and server come from odoo.conf; without them the reset
// could not finish, so nothing is touched when it cannot be read.
Status projectReset(const App&, Context& context, const Invocation& inv) {
    const host::Project& project = context.dir;
    const project::DatabaseTarget& target = context.database;
    incus::Client& client = context.Daemon();

    auto confirmed =
        confirmDestructive(inv, fmt::format("reset the project {} (drop its database {} and empty its data directory)",
                                            project.name, target.name));
    if (!confirmed) return fail(confirmed.error());
    if (!*confirmed) return fail(Error("reset the project canceled"));

    // Snapshots and backups take the same lock: none runs while the data
    // goes, and a restore that a killed run left half-done is finished or
    // undone first, so that its journal does not point at removed folders.
    auto restoreProject = DatabaseProject<restore::Project>(context);
    if (!restoreProject) return fail(restoreProject.error());
    auto session = restore::Session::Begin(*restoreProject);
    if (!session) return fail(session.error());
    // A project whose instance was destroyed still has a database and data
    // to reset.
    auto instance = incus::GetInstance(client, project.name);
    if (instance) {
        ui::Step.Println("stopping the instance");
        if (auto stopped = SetInstanceState(client, *instance, "stop"); !stopped) {
            return fail(StateChangeError(stopped.error()));
        }
    } else if (instance.error().is(incus::ErrInstanceNotFound)) {
        ui::Step.Println("the instance " + project.name + " does not exist: nothing to stop");
    } else {
        return fail(instance.error());
    }

    ui::Step.Println("removing data files");
    if (auto removed = host::RemoveContents(std::filesystem::path(project.cwd) / "data"); !removed) {
        return fail(wrap(removed.error(), "data files removal failed {}", removed.error()));
    }

    ui::Step.Println("dropping database");
    auto server = incus::GetInstance(client, target.instance);
    if (!server) return fail(server.error());
    // Run without a terminal, so that a reset confirmed with --yes works
    // from a script.
    const incus::ExecSpec drop{.Username = "postgres",
                               .Args = {"dropdb", "--if-exists", "-U", "postgres", "-f", target.name}};
    if (auto dropped = ShellCmd(client, *server, drop, SessionMode::NoTerminal); !dropped) {
        return fail(wrap(dropped.error(), "could not drop postgresql database {} error: {}", target.name,
                         describeFailure(dropped.error())));
    }
    ui::Step.Println("project reset complete");
    printSnapshotsLeft(project.cwd);
    return {};
}

}  // namespace

Command projectResetCmd(App& app) {
    return Command{
        .Use = "reset",
        .Short = "Reset the current Odoo project",
        .Long =
            "Reset the current Odoo project by stopping the instance, dropping the database, and "
            "removing data files.",
        .Flags = {yesFlag()},
        .Run = inContext(app, Needs::Database | Needs::Daemon, projectReset),
    };
}

}  // namespace zun::cli
