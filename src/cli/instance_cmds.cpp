// The lifecycle commands of the project's container: instance create and
// destroy, start, stop and restart.

#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/incus_client.hpp"
#include "cli/report.hpp"
#include "cli/ssh_setup.hpp"
#include "config/branches.hpp"
#include "config/zunconf.hpp"
#include "config/zunsconf.hpp"
#include "host/facts.hpp"
#include "host/process.hpp"
#include "incus/instance.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

// A state change that failed: ReportSetStateError prints its line.
// Prints the transport's line when the cause is one, then "<context>:
// <cause>"; returns shownFailure().
Error reportIncusError(const Error& cause, std::string_view context) {
    PrintTransportFailure(cause);
    return reportError(cause, context);
}

Status createInstance(const App& app) {
    const config::ZunIncus& settings = app.ZUN->Incus;
    incus::Client client = NewIncusClient(settings);
    auto checked = ProjectInstanceName();
    if (!checked) return fail(reportError(checked.error().message()));
    const std::string name = *checked;

    auto project = config::LoadZunsConfig();
    if (!project) return fail(reportError(project.error(), "could not read the project file"));
    const std::string alias = config::ImageName(project->Odoo.Version);

    // A failed lookup (the daemon down, say) is reported by Create below.
    if (incus::GetInstance(client, name)) return fail(reportError("odoo instance already exists: " + name));
    if (auto created = incus::Create(client, alias, name, settings.LimitCPUAllowance, settings.LimitMemory); !created) {
        return fail(reportIncusError(created.error(), "could not create odoo instance"));
    }
    auto instance = incus::GetInstance(client, name);
    if (!instance) return fail(reportIncusError(instance.error(), "could not get odoo instance"));
    if (auto mapped = Idmap(client, *instance); !mapped) return fail(reportError(mapped.error(), "error idmap"));
    // Mounts has shown the transport's line already.
    if (auto mounted = Mounts(client, *instance, app.ZUN->Dirs.Repo); !mounted) {
        return fail(reportError(mounted.error(), "instance mounts"));
    }
    return {};
}

Status destroyInstance(const App& app, const Invocation& inv) {
    auto checked = ProjectInstanceName();
    if (!checked) return fail(reportError(checked.error().message()));
    const std::string name = *checked;

    auto confirmed = confirmDestructive(inv, "destroy the " + name + " instance");
    if (!confirmed) return fail(confirmed.error());
    if (!*confirmed) {
        ui::Error.Println("destroying the " + name + " instance canceled");
        return {};
    }
    incus::Client client = NewIncusClient(app.ZUN->Incus);
    auto instance = incus::GetInstance(client, name);
    if (!instance) return fail(reportIncusError(instance.error(), "could not get instance"));
    if (auto stopped = SetInstanceState(client, *instance, "stop"); !stopped) {
        return fail(SetStateFailed(stopped.error()));
    }
    if (auto deleted = incus::Delete(client, name); !deleted) {
        return fail(reportIncusError(deleted.error(), "could not destroy instance"));
    }
    ui::Step.Println("instance " + name + " destroyed");
    printSnapshotsLeft(host::GetProject().cwd);
    return {};
}

// SSH access after a start: key, host list, then the host's sshconfig program.
Status setUpSSH(const App& app, incus::Client& client, const incus::Instance& instance) {
    if (auto pushed = SSHKeyPush(app, client, instance, "odoo"); !pushed) {
        return fail(reportError(pushed.error(), "error uploading sshkey"));
    }
    if (auto generated = SSHConfigGenerate(app, client, instance.Name); !generated) {
        ui::Error.Println(fmt::format("error sshconfig: {}", generated.error()));
        return {};
    }
    // sshconfig's own output is not shown; only whether it ran counts.
    if (auto ran = host::ShellCmdTerse("sshconfig", {}); !ran.status) {
        ui::Error.Println(fmt::format("error sshconfig: {}", ran.status.error()));
    }
    return {};
}

Status startInstance(const App& app) {
    incus::Client client = NewIncusClient(app.ZUN->Incus);
    auto checked = ProjectInstanceName();
    if (!checked) return fail(reportError(checked.error().message()));
    const std::string name = *checked;

    auto instance = incus::GetInstance(client, name);
    if (!instance) return fail(reportIncusError(instance.error(), "could not get odoo instance"));
    ui::Step.Println("Starting " + name);
    if (auto started = SetInstanceState(client, *instance, "start"); !started) {
        return fail(SetStateFailed(started.error()));
    }
    auto running = incus::GetInstance(client, name);
    if (!running) return fail(reportIncusError(running.error(), "could not get odoo instance"));
    ui::SubStep.Println(name + " " + running->State);
    return setUpSSH(app, client, *running);
}

// "Stopping <name>", the stop, and the state word the daemon reports.
Status stopAndShow(incus::Client& client, incus::Instance& instance) {
    ui::Step.Println("Stopping " + instance.Name);
    if (auto stopped = SetInstanceState(client, instance, "stop"); !stopped) {
        return fail(SetStateFailed(stopped.error()));
    }
    ui::SubStep.Println(instance.Name + " " + InstanceStateWord(client, instance));
    return {};
}

Status stopInstance(const App& app) {
    incus::Client client = NewIncusClient(app.ZUN->Incus);
    auto name = ProjectInstanceName();
    if (!name) return fail(reportError(name.error().message()));
    auto instance = incus::GetInstance(client, *name);
    if (!instance) return fail(reportIncusError(instance.error(), "could not get odoo instance"));
    return stopAndShow(client, *instance);
}

Status restartInstance(const App& app) {
    incus::Client client = NewIncusClient(app.ZUN->Incus);
    auto name = ProjectInstanceName();
    if (!name) return fail(reportError(name.error().message()));
    auto instance = incus::GetInstance(client, *name);
    if (!instance) return fail(reportIncusError(instance.error(), "could not get odoo instance"));
    if (auto stopped = stopAndShow(client, *instance); !stopped) return stopped;
    host::Debounce(2);
    ui::Step.Println("Starting " + instance->Name);
    if (auto started = SetInstanceState(client, *instance, "start"); !started) {
        return fail(SetStateFailed(started.error()));
    }
    ui::SubStep.Println(instance->Name + " " + InstanceStateWord(client, *instance));
    return {};
}

// A handler that first requires the project directory.
Handler inProjectOnly(App& app, Status (*action)(const App&)) {
    return [&app, action](const Invocation&) -> Status {
        if (auto here = requireProject(app); !here) return here;
        return action(app);
    };
}

}  // namespace

Command instanceCreateCmd(App& app) {
    return Command{
        .Use = "create",
        .Short = "Create a new Odoo instance",
        .Long = "Create a new Odoo instance with the specified configuration.",
        .Run = inProjectOnly(app, createInstance),
    };
}

Command instanceDestroyCmd(App& app) {
    return Command{
        .Use = "destroy",
        .Short = "Destroy the Odoo instance",
        .Long = "Destroy the Odoo instance, removing all data and configurations.",
        .Flags = {yesFlag()},
        .Run = [&app](const Invocation& inv) -> Status {
            if (auto here = requireProject(app); !here) return here;
            return destroyInstance(app, inv);
        },
    };
}

Command instanceStartCmd(App& app) {
    return Command{
        .Use = "start",
        .Short = "Start the Odoo instance",
        .Long = "Start the Odoo instance, making it available for use.",
        .GroupID = "instance",
        .Run = inProjectOnly(app, startInstance),
    };
}

Command instanceStopCmd(App& app) {
    return Command{
        .Use = "stop",
        .Short = "Stop the Odoo instance",
        .Long = "Stop the Odoo instance, making it unavailable for use.",
        .GroupID = "instance",
        .Run = inProjectOnly(app, stopInstance),
    };
}

Command instanceRestartCmd(App& app) {
    return Command{
        .Use = "restart",
        .Short = "Restart the Odoo instance",
        .Long = "Restart the Odoo instance, stopping and starting it again.",
        .GroupID = "instance",
        .Run = inProjectOnly(app, restartInstance),
    };
}

}  // namespace zun::cli
