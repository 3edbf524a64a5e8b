#pragma once

// The project as the snapshot and backup engines take it, from the context
// the runner resolved: the directory, the database target of conf/odoo.conf
// and the Odoo version of conf/zuns.yaml (blank when that cannot be read).

#include "config/zunsconf.hpp"
#include "project/context.hpp"

namespace zun::project {

// Fails when conf/odoo.conf names no database: both engines work on it.
template <class EngineProject>
Result<EngineProject> DatabaseProject(const Context& context) {
    if (auto named = context.database.Named(); !named) return fail(named.error());
    EngineProject project;
    project.dir = context.dir.cwd;
    project.server = context.database.server;
    project.database = context.database.name;
    if (auto zuns = config::LoadZunsConfig(project.dir)) project.odooVersion = zuns->Odoo.Version;
    return project;
}

}  // namespace zun::project
