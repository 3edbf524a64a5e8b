#pragma once

// The projects and branch checkouts present on this machine, found on disk
// on every call. A directory that cannot be read prints its error in the
// Error style on standard error and counts as empty.

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/builders.hpp"

namespace zun::cli {

// Branch codes with a checkout directory under Dirs.Repo, newest first.
std::vector<std::string> GetCurrentOdooRepos(const App& app);

// Project names under Dirs.Project, ascending.
std::vector<std::string> GetCurrentOdooProjects(const App& app);

// Project names under the Dirs.Project of another account's zun.yaml (for
// commands run under sudo). A configuration that cannot be loaded prints
// "load zun config failed: <cause>" and gives no names.
std::vector<std::string> GetCurrentOdooProjectsUser(const std::string& username);

// Completion of a project-name argument: every project, never file names.
Completion validProjectNames(const App& app);

}  // namespace zun::cli
