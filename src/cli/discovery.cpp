#include "cli/discovery.hpp"

#include "config/zunconf.hpp"
#include "odoo/discovery.hpp"
#include "ui/style.hpp"

namespace zun::cli {
namespace {

std::vector<std::string> orEmpty(Result<std::vector<std::string>> names) {
    if (!names) {
        ui::Error.Println(names.error().message());
        return {};
    }
    return std::move(*names);
}

}  // namespace

std::vector<std::string> GetCurrentOdooRepos(const App& app) {
    return orEmpty(odoo::ListBranchCodes(app.zun->Dirs.Repo));
}

std::vector<std::string> GetCurrentOdooProjects(const App& app) {
    return orEmpty(odoo::ListProjects(app.zun->Dirs.Project));
}

std::vector<std::string> GetCurrentOdooProjectsUser(const std::string& username) {
    auto conf = config::LoadZunConfigUser(username);
    if (!conf) {
        ui::Error.PrintFormatted("load zun config failed: {}", conf.error());
        return {};
    }
    return orEmpty(odoo::ListProjects(conf->Dirs.Project));
}

Completion validProjectNames(const App& app) { return Completion{GetCurrentOdooProjects(app), true}; }

}  // namespace zun::cli
