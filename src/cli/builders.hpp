#pragma once

// Builders of the commands, one per command, each bound to the App. Each is
// defined in the file of its command family and called once from buildTree().

#include "cli/app.hpp"
#include "cli/command.hpp"

namespace zun::cli {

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
Command repoBranchCloneCmd(App& app);
Command repoBranchUpdateCmd(App& app);
Command repoBranchPruneCmd(App& app);
Command switchCmd(App& app);
Command welcomeCmd(App& app);

// Instance lifecycle and base image commands (instance_cmds.cpp, baseupdate_cmd.cpp).
Command instanceCreateCmd(App& app);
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

// Shell support added to every tree (completion.cpp, man.cpp).
Command completionCmd(App& app);
Command completeCmd(App& app);  // hidden "__complete", called by the completion scripts
Command manCmd(App& app);

}  // namespace zun::cli
