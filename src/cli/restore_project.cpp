#include "cli/restore_project.hpp"

#include "config/zunsconf.hpp"
#include "database/database.hpp"

namespace zun::cli {

restore::Project RestoreProject(const App& app, const std::string& cwd, const config::OdooConfig& conf) {
    restore::Project project;
    project.dir = cwd;
    project.server.Hostname = conf.DBHost + "." + app.ZUN->System.Domain;
    project.server.Port = database::ParsePort(conf.DBPort);
    project.server.Username = conf.DBUser;
    project.server.Password = conf.DBPassword;
    project.database = conf.DBName;
    if (auto zuns = config::LoadZunsConfig(cwd)) project.odooVersion = zuns->Odoo.Version;
    return project;
}

}  // namespace zun::cli
