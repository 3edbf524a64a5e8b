// project reset: the project's instance stopped, its data directory emptied
// and its database dropped on the shared database server.

#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/database.hpp"
#include "cli/incus_client.hpp"
#include "cli/report.hpp"
#include "cli/shell.hpp"
#include "config/odooconf.hpp"
#include "host/facts.hpp"
#include "host/files.hpp"
#include "incus/instance.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

Status projectReset(const App& app, const Invocation& inv) {
    if (auto here = requireProject(app); !here) return here;
    auto confirmed = confirmDestructive(inv, "reset the project");
    if (!confirmed) return fail(confirmed.error());
    if (!*confirmed) return fail(Error("reset the project canceled"));

    const host::Project project = host::GetProject();
    // The database name and server come from odoo.conf; without them the
    // reset could not finish, so nothing is touched when it cannot be read.
    auto odooConf = LoadProjectOdooConfig(project.cwd);
    if (!odooConf) return fail(odooConf.error());

    incus::Client client = NewIncusClient(app.ZUN->Incus);
    auto instance = incus::GetInstance(client, project.name);
    if (!instance) return fail(instance.error());

    ui::Step.Println("stopping the instance");
    if (auto stopped = SetInstanceState(client, *instance, "stop"); !stopped) {
        return fail(StateChangeError(stopped.error()));
    }

    ui::Step.Println("removing data files");
    if (auto removed = host::RemoveContents(std::filesystem::path(project.cwd) / "data"); !removed) {
        return fail(wrap(removed.error(), "data files removal failed {}", removed.error()));
    }

    ui::Step.Println("dropping database");
    auto server = incus::GetInstance(client, odooConf->DBHost);
    if (!server) return fail(server.error());
    // Run without a terminal, so that a reset confirmed with --yes works
    // from a script.
    const incus::Shell drop{.Username = "postgres",
                            .Args = {"dropdb", "--if-exists", "-U", "postgres", "-f", odooConf->DBName}};
    if (auto dropped = ShellCmd(client, *server, drop, SessionMode::NoTerminal); !dropped) {
        return fail(wrap(dropped.error(), "could not drop postgresql database {} error: {}", odooConf->DBName,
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
        .Run = [&app](const Invocation& inv) { return projectReset(app, inv); },
    };
}

}  // namespace zun::cli
