#pragma once

// Builders of the commands, one per command, each bound to the App. Each is
// defined in the file of its command group and called once from buildTree().
//
// Registering a command: write its builder in the file of its group (for
// example src/cli/instance_cmds.cpp), declare it here and add one line to
// buildTree() in tree.cpp, in the command's place of the registration order.
// The command model itself (Command, Invocation, flags, argument rules) is
// the cmdline library's; see cmdline/command.hpp.
//
// Output: data goes to standard output; status, progress and warning lines
// go to standard error, one line each, in one of the shared styles of
// src/ui/style.hpp. A handler never prints its failure: it returns the error
// (cli/report.hpp builds the usual wordings) and the runner prints it once,
// on standard error.

#include <functional>

#include "cli/app.hpp"
#include "cmdline/command.hpp"
#include "project/context.hpp"

namespace zun::cli {

using cmdline::anyArgs;
using cmdline::boolFlag;
using cmdline::Command;
using cmdline::Completion;
using cmdline::exactArgs;
using cmdline::Flag;
using cmdline::Handler;
using cmdline::intFlag;
using cmdline::Invocation;
using cmdline::maximumNArgs;
using cmdline::stringFlag;
using project::Context;
using project::Needs;

// The context of `needs`, resolved for this run: odoo.conf's unreadable
// values and a daemon type zun does not know are shown as warnings.
Result<Context> ResolveContext(const App& app, Needs needs);

// A handler that runs `action` with the context of `needs`, resolved before
// it; failing to resolve it is the command's failure.
using ContextAction = std::function<Status(const App&, Context&, const Invocation&)>;
Handler inContext(const App& app, Needs needs, ContextAction action);

// The whole tree in registration order (tree.cpp).
Command buildTree(App& app);

Command versionCmd(App& app);
Command configShowCmd(App& app);

// Host-side project, repository, editor and welcome commands
// (config_cmds.cpp, project_cmds.cpp, repo_cmds.cpp, switch_cmd.cpp, welcome_cmd.cpp).
Command configVSCodeCmd(App& app);
Command configZedCmd(App& app);
Command configRuffCmd(App& app);
Command configCaddyCmd(App& app);
Command configAlloyCmd(App& app);
Command projectInitCmd(App& app);
// Snapshots of the project's database and files (snapshot_cmds.cpp).
Command projectSnapshotCmd(App& app);
Command projectBackupCmd(App& app);
// After a command that leaves snapshots behind: how to remove them, when there are any.
void printSnapshotsLeft(const std::string& projectDir);
Command repoBranchCloneCmd(App& app);
Command repoBranchUpdateCmd(App& app);
Command repoBranchPruneCmd(App& app);
Command switchCmd(App& app);
Command welcomeCmd(App& app);

// Instance lifecycle and base image commands (instance_cmds.cpp, baseupdate_cmd.cpp).
Command instanceCreateCmd(App& app);
// Image builds and the image listing (image_cmds.cpp).
Command imageCmd(App& app);
Command instanceDestroyCmd(App& app);
Command instanceStartCmd(App& app);
Command instanceStopCmd(App& app);
Command instanceRestartCmd(App& app);
Command baseImageUpdateCmd(App& app);

// The database server commands and project reset (database_cmds.cpp,
// project_reset.cpp).
Command databaseFullResetCmd(App& app);
Command databaseExecCmd(App& app);
Command databasePSQLCmd(App& app);
Command databaseLogsCmd(App& app);
Command databaseStartCmd(App& app);
Command databaseStopCmd(App& app);
Command databaseRestartCmd(App& app);
Command projectResetCmd(App& app);

// Access to the project's container and the listing of all (access_cmds.cpp).
Command instanceExecCmd(App& app);
Command instanceLogsCmd(App& app);
Command instancePSCmd(App& app);
Command instancePsqlCmd(App& app);
// Host integration (hosts_cmd.cpp).
Command hostsCmd(App& app);
// The check of everything the other commands rely on (doctor_cmd.cpp).
Command doctorCmd(App& app);

// The Odoo developer's loop in the project's container (odoo_cmds.cpp).
Command odooCmd(App& app);
Command installCmd(App& app);
Command updateCmd(App& app);
Command shellCmd(App& app);
Command debugCmd(App& app);

// Odoo records and users (query_cmd.cpp, updateuser_cmd.cpp).
Command queryCmd(App& app);
Command updateUserCmd(App& app);

}  // namespace zun::cli
