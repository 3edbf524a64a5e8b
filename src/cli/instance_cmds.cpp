// The lifecycle commands of the project's container: instance create and
// destroy, start, stop and restart.

#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/printed.hpp"
#include "cli/report.hpp"
#include "config/branches.hpp"
#include "config/zunconf.hpp"
#include "config/zunsconf.hpp"
#include "host/facts.hpp"
#include "host/process.hpp"
#include "incus/instance.hpp"
#include "project/incus_client.hpp"
#include "project/shell.hpp"
#include "project/ssh_setup.hpp"
#include "ui/style.hpp"

namespace zun::cli {

using project::Idmap;
using project::kOdooUser;
using project::Mounts;
using project::SSHConfigGenerate;
using project::SSHKeyPush;
using project::StateChangeError;
using project::StateWord;

namespace {

Status createInstance(const App& app, Context& context, const Invocation&) {
    const config::ZunIncus& settings = app.zun->Incus;
    incus::Client& client = context.Daemon();
    const std::string& name = context.dir.name;

    auto project = config::LoadZunsConfig();
    if (!project) return fail(contextError(project.error(), "could not read the project file"));
    const std::string alias = config::ImageName(project->Odoo.Version);

    // A failed lookup (the daemon down, say) is reported by Create below.
    if (incus::GetInstance(client, name)) return fail(Error("odoo instance already exists: " + name));
    if (auto created = incus::Create(client, alias, name, settings.LimitCPUAllowance, settings.LimitMemory); !created) {
        return fail(contextError(created.error(), "could not create odoo instance"));
    }
    auto instance = incus::GetInstance(client, name);
    if (!instance) return fail(contextError(instance.error(), "could not get odoo instance"));
    if (auto mapped = Idmap(client, *instance, PrintedProgress()); !mapped)
        return fail(contextError(mapped.error(), "error idmap"));
    // Each mount failure names its mount or the missing checkout, with the fix.
    return Mounts(client, *instance, app.zun->Dirs.Repo, PrintedProgress());
}

Status destroyInstance(const App&, Context& context, const Invocation& inv) {
    const std::string& name = context.dir.name;

    auto confirmed = confirmDestructive(inv, "destroy the " + name + " instance");
    if (!confirmed) return fail(confirmed.error());
    if (!*confirmed) {
        ui::Error.Println("destroying the " + name + " instance canceled");
        return {};
    }
    incus::Client& client = context.Daemon();
    auto instance = incus::GetInstance(client, name);
    if (!instance) return fail(contextError(instance.error(), "could not get instance"));
    if (auto stopped = SetInstanceState(client, *instance, "stop"); !stopped) {
        return fail(StateChangeError(stopped.error()));
    }
    if (auto deleted = incus::Delete(client, name); !deleted) {
        return fail(contextError(deleted.error(), "could not destroy instance"));
    }
    ui::Step.Println("instance " + name + " destroyed");
    printSnapshotsLeft(context.dir.cwd);
    return {};
}

// SSH access after a start: key, host list, then the host's sshconfig program.
Status setUpSSH(const App& app, incus::Client& client, const incus::Instance& instance) {
    if (auto pushed = SSHKeyPush(*app.zun, client, instance, kOdooUser); !pushed) {
        return fail(contextError(pushed.error(), "error uploading sshkey"));
    }
    if (auto generated = SSHConfigGenerate(*app.zun, client, instance.Name); !generated) {
        ui::Error.Println(fmt::format("error sshconfig: {}", generated.error()));
        return {};
    }
    // sshconfig's own output is not shown; only whether it ran counts.
    if (auto ran = host::ShellCmdTerse("sshconfig", {}); !ran.status) {
        ui::Error.Println(fmt::format("error sshconfig: {}", ran.status.error()));
    }
    return {};
}

Status startInstance(const App& app, Context& context, const Invocation&) {
    incus::Client& client = context.Daemon();
    const std::string& name = context.dir.name;

    auto instance = incus::GetInstance(client, name);
    if (!instance) return fail(contextError(instance.error(), "could not get odoo instance"));
    ui::Step.Println("Starting " + name);
    if (auto started = SetInstanceState(client, *instance, "start"); !started) {
        return fail(StateChangeError(started.error()));
    }
    auto running = incus::GetInstance(client, name);
    if (!running) return fail(contextError(running.error(), "could not get odoo instance"));
    ui::SubStep.Println(name + " " + running->State);
    return setUpSSH(app, client, *running);
}

// "Stopping <name>", the stop, and the state word the daemon reports.
Status stopAndShow(incus::Client& client, incus::Instance& instance) {
    ui::Step.Println("Stopping " + instance.Name);
    if (auto stopped = SetInstanceState(client, instance, "stop"); !stopped) {
        return fail(StateChangeError(stopped.error()));
    }
    auto word = StateWord(client, instance);
    if (!word) return fail(word.error());
    ui::SubStep.Println(instance.Name + " " + *word);
    return {};
}

Status stopInstance(const App&, Context& context, const Invocation&) {
    incus::Client& client = context.Daemon();
    auto instance = incus::GetInstance(client, context.dir.name);
    if (!instance) return fail(contextError(instance.error(), "could not get odoo instance"));
    return stopAndShow(client, *instance);
}

Status restartInstance(const App&, Context& context, const Invocation&) {
    incus::Client& client = context.Daemon();
    auto instance = incus::GetInstance(client, context.dir.name);
    if (!instance) return fail(contextError(instance.error(), "could not get odoo instance"));
    if (auto stopped = stopAndShow(client, *instance); !stopped) return stopped;
    host::Debounce(2);
    ui::Step.Println("Starting " + instance->Name);
    if (auto started = SetInstanceState(client, *instance, "start"); !started) {
        return fail(StateChangeError(started.error()));
    }
    auto word = StateWord(client, *instance);
    if (!word) return fail(word.error());
    ui::SubStep.Println(instance->Name + " " + *word);
    return {};
}

}  // namespace

Command instanceCreateCmd(App& app) {
    return Command{
        .Use = "create",
        .Short = "Create a new Odoo instance",
        .Long = "Create a new Odoo instance with the specified configuration.",
        .Run = inContext(app, Needs::Project | Needs::Daemon, createInstance),
    };
}

Command instanceDestroyCmd(App& app) {
    return Command{
        .Use = "destroy",
        .Short = "Destroy the Odoo instance",
        .Long = "Destroy the Odoo instance, removing all data and configurations.",
        .Flags = {yesFlag()},
        .Run = inContext(app, Needs::Project | Needs::Daemon, destroyInstance),
    };
}

Command instanceStartCmd(App& app) {
    return Command{
        .Use = "start",
        .Short = "Start the Odoo instance",
        .Long = "Start the Odoo instance, making it available for use.",
        .GroupID = "instance",
        .Run = inContext(app, Needs::Project | Needs::Daemon, startInstance),
    };
}

Command instanceStopCmd(App& app) {
    return Command{
        .Use = "stop",
        .Short = "Stop the Odoo instance",
        .Long = "Stop the Odoo instance, making it unavailable for use.",
        .GroupID = "instance",
        .Run = inContext(app, Needs::Project | Needs::Daemon, stopInstance),
    };
}

Command instanceRestartCmd(App& app) {
    return Command{
        .Use = "restart",
        .Short = "Restart the Odoo instance",
        .Long = "Restart the Odoo instance, stopping and starting it again.",
        .GroupID = "instance",
        .Run = inContext(app, Needs::Project | Needs::Daemon, restartInstance),
    };
}

}  // namespace zun::cli
