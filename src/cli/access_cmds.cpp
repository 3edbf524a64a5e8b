// The commands that enter the project's container or look at all of them:
// exec, logs, psql and ps.

#include <map>
#include <set>

#include "cli/builders.hpp"
#include "cli/discovery.hpp"
#include "cli/printed.hpp"
#include "cli/report.hpp"
#include "config/json.hpp"
#include "config/odooconf.hpp"
#include "host/facts.hpp"
#include "incus/list.hpp"
#include "project/incus_client.hpp"
#include "project/shell.hpp"
#include "ui/style.hpp"
#include "ui/table.hpp"

namespace zun::cli {

using project::CheckSessionMode;
using project::kOdooUser;
using project::SessionMode;
using project::ShellCmd;
using project::ShellCmdWithPassword;

namespace {

const char* const kNoTTYHelp = "Run without a terminal: standard input, output and error stay separate";

SessionMode sessionMode(const Invocation& inv) {
    return inv.getBool("no-tty") ? SessionMode::NoTerminal : SessionMode::Terminal;
}

Status execShell(const App&, Context& context, const Invocation& inv) {
    const std::string user = inv.args.empty() ? kOdooUser : inv.args[0];
    if (auto usable = CheckSessionMode(sessionMode(inv)); !usable) return usable;
    incus::Client& client = context.Daemon();
    auto instance = incus::GetInstance(client, context.dir.name);
    if (!instance) return fail(instance.error());
    // The lookup has just read the state: a second reading would cost the
    // daemon another state gathering (about 10 ms) for the same word.
    if (instance->State != "RUNNING") return fail(Error(instance->Name + " stopped, please start"));
    incus::ExecSpec shell{.Username = user, .Cwd = "/opt/odoo", .Args = {"bash", "-l"}};
    return ShellCmd(client, *instance, shell, sessionMode(inv));
}

Status followLogs(const App&, Context& context, const Invocation&) {
    incus::Client& client = context.Daemon();
    auto instance = incus::GetInstance(client, context.dir.name);
    if (!instance) return fail(contextError(instance.error(), "could not get odoo instance"));
    incus::ExecSpec shell{.Username = kOdooUser, .Args = {"zuns", "logs"}};
    auto ran = ShellCmd(client, *instance, shell);
    // A log follower ended by the user exits with its own status: that is no
    // failure to report, only to pass on.
    if (!ran && !ran.error().message().empty()) return fail(contextError(ran.error(), "error executing"));
    return ran;
}

Status openPsql(const App&, Context& context, const Invocation& inv) {
    const project::DatabaseTarget& target = context.database;
    // A failed lookup is not reported here: the session's user lookup fails
    // on the same instance and says so.
    incus::Instance server;
    server.Name = target.instance;
    incus::Client& client = context.Daemon();
    if (auto found = incus::GetInstance(client, target.instance)) server = *found;
    // The password reaches psql through a password file: an argument or the
    // session's environment would show in the process lists.
    incus::ExecSpec shell{
        .Username = "postgres",
        .Args = {"psql", "-h", "127.0.0.1", "-U", target.server.Username, target.name},
    };
    return ShellCmdWithPassword(client, server, shell, sessionMode(inv), target.server.Password);
}

std::string psTable(const std::vector<incus::Instance>& instances) {
    ui::Table table;
    table.Headers({"NAME", "STATE", "IPV4"}).Styles(ui::StripedRows).Border(ui::Style{ui::Color::Ansi256(99)});
    for (const auto& instance : instances) table.Row({instance.Name, instance.State, instance.IP4});
    return table.Render(STDERR_FILENO);
}

std::string psJSON(const std::vector<incus::Instance>& instances, const std::map<std::string, std::string>& locations) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& instance : instances) {
        nlohmann::ordered_json row = {{"name", instance.Name}, {"state", instance.State}, {"ipv4", instance.IP4}};
        // Only a clustered daemon places instances on members.
        if (auto member = locations.find(instance.Name); member != locations.end()) row["location"] = member->second;
        rows.push_back(std::move(row));
    }
    return config::Prettyprint(rows);
}

Status listProjects(const App& app, const Invocation& inv) {
    auto names = GetCurrentOdooProjects(app);
    incus::Client client = NewIncusClient(app.zun->Incus);
    std::map<std::string, std::string> locations;
    auto instances = incus::ListInstances(client, std::set<std::string>(names.begin(), names.end()), &locations);
    if (!instances) return fail(contextError(instances.error(), "error get instances"));
    if (inv.getBool("json")) {
        fmt::print(stdout, "{}\n", psJSON(*instances, locations));
        std::fflush(stdout);
    } else {
        fmt::print(stderr, "{}\n", psTable(*instances));
    }
    return {};
}

// The handler of a command with its App.
Handler withApp(const App& app, Status (*action)(const App&, const Invocation&)) {
    return [&app, action](const Invocation& inv) { return action(app, inv); };
}

}  // namespace

Command instanceExecCmd(App& app) {
    return Command{
        .Use = "exec [username]",
        .Short = "Execute a command in the Odoo instance",
        .GroupID = "instance",
        .Args = maximumNArgs(1),
        .Flags = {boolFlag("no-tty", 'T', false, kNoTTYHelp)},
        .Run = inContext(app, Needs::Project | Needs::Daemon, execShell),
    };
}

Command instanceLogsCmd(App& app) {
    return Command{
        .Use = "logs",
        .Short = "Follow the Odoo instance logs",
        .Long = "Follow the logs of the Odoo instance in real-time.",
        .GroupID = "instance",
        .Run = inContext(app, Needs::Project | Needs::Daemon, followLogs),
    };
}

Command instancePSCmd(App& app) {
    return Command{
        .Use = "ps",
        .Short = "List Odoo instances",
        .Long = "List all Odoo instances with their state and IP address.",
        .GroupID = "instance",
        .Flags = {boolFlag("json", 0, false, "Print the instances as JSON on standard output")},
        .Run = withApp(app, listProjects),
    };
}

Command instancePsqlCmd(App& app) {
    return Command{
        .Use = "psql",
        .Short = "Open psql shell for Odoo instance",
        .Long = "Open psql shell for the Odoo instance database.",
        .GroupID = "database",
        .Flags = {boolFlag("no-tty", 'T', false, kNoTTYHelp)},
        .Run = inContext(app, Needs::Database | Needs::Daemon, openPsql),
    };
}

}  // namespace zun::cli
