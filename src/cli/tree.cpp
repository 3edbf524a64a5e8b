#include "cli/builders.hpp"

namespace zun::cli {

namespace {

// A parent command: it only groups its subcommands and prints its help.
Command parentCmd(std::string name, std::string shortText, std::string group) {
    return Command{.Use = std::move(name), .Short = std::move(shortText), .GroupID = std::move(group)};
}

}  // namespace

// Commands are registered in this order; help and completion list them
// sorted by name, so the order only shows in the manual pages' cross
// references. Every grouped command must use a group registered on its
// parent (checked at start-up by cmdline::validateTree).
Command buildTree(App& app) {
    Command root{.Use = app.Name, .Short = app.Usage};
    root.Groups = {
        {"admin", "User Management"},        {"config", "Config Commands"},     {"instance", "Instance Management"},
        {"database", "Database Management"}, {"image", "Image Management"},     {"odoo", "Odoo Development"},
        {"project", "Project Commands"},     {"repo", "Repository Management"},
    };

    root.add(versionCmd(app));

    // Group admin: updateuser.
    root.add(updateUserCmd(app));

    // Group config: config (show, vscode, zed, ruff, caddy, alloy), hosts.
    Command config = parentCmd("config", "Configuration commands", "config");
    config.add(configShowCmd(app));
    config.add(configVSCodeCmd(app));
    config.add(configZedCmd(app));
    config.add(configRuffCmd(app));
    config.add(configCaddyCmd(app));
    config.add(configAlloyCmd(app));
    root.add(std::move(config));
    root.add(hostsCmd(app));

    // Group instance: instance (create, destroy), exec, start, stop, restart, logs, ps.
    Command instance = parentCmd("instance", "Manage Odoo instances", "instance");
    instance.add(instanceCreateCmd(app));
    instance.add(instanceDestroyCmd(app));
    root.add(std::move(instance));
    root.add(instanceExecCmd(app));
    root.add(instanceStartCmd(app));
    root.add(instanceStopCmd(app));
    root.add(instanceRestartCmd(app));
    root.add(instanceLogsCmd(app));
    root.add(instancePSCmd(app));

    // Group database: psql, query, db (reset, exec, psql, logs, start, stop, restart).
    root.add(instancePsqlCmd(app));
    root.add(queryCmd(app));
    Command db = parentCmd("db", "Manage Odoo databases", "database");
    db.add(databaseFullResetCmd(app));
    db.add(databaseExecCmd(app));
    db.add(databasePSQLCmd(app));
    db.add(databaseLogsCmd(app));
    db.add(databaseStartCmd(app));
    db.add(databaseStopCmd(app));
    db.add(databaseRestartCmd(app));
    root.add(std::move(db));

    // Group odoo: odoo, install, update, shell, debug (on, off, status).
    root.add(odooCmd(app));
    root.add(installCmd(app));
    root.add(updateCmd(app));
    root.add(shellCmd(app));
    root.add(debugCmd(app));

    // Group image: baseupdate, image (build, list).
    root.add(baseImageUpdateCmd(app));
    root.add(imageCmd(app));

    // Group project: project (init, reset, snapshot (take, list, restore, delete), backup (take, list,
    // restore, delete)).
    Command project = parentCmd("project", "Project level commands", "project");
    project.add(projectInitCmd(app));
    project.add(projectResetCmd(app));
    project.add(projectSnapshotCmd(app));
    project.add(projectBackupCmd(app));
    root.add(std::move(project));

    // Group repo: repo (clone, update, prune).
    Command repo = parentCmd(
        "repo", "Odoo community and enterprise repository management (requires enterprise repo access)", "repo");
    repo.add(repoBranchCloneCmd(app));
    repo.add(repoBranchUpdateCmd(app));
    repo.add(repoBranchPruneCmd(app));
    root.add(std::move(repo));

    // Ungrouped: switch, welcome, doctor.
    root.add(switchCmd(app));
    root.add(welcomeCmd(app));
    root.add(doctorCmd(app));

    return root;
}

}  // namespace zun::cli
