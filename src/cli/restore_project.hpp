#pragma once

// The project that snapshots, backups and resets work on, from the working
// directory and its conf/odoo.conf.

#include <string>

#include "cli/app.hpp"
#include "config/odooconf.hpp"
#include "restore/project.hpp"

namespace zun::cli {

// The database server named in `conf` (its host in zun.yaml's domain) with
// the project's login, database and Odoo version.
restore::Project RestoreProject(const App& app, const std::string& cwd, const config::OdooConfig& conf);

}  // namespace zun::cli
