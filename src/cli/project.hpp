#pragma once

// Creating a project directory with its configuration files.

#include <optional>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "common/error.hpp"

namespace zun::cli {

// The check of a project directory answer: "project <dir> already exists"
// when a project of that name exists, "project name is required" when it is
// empty, and a refusal of anything that is not one plain directory name
// (a path would put the project outside the projects directory, where no
// command finds it), or the database server's name `serverName`, which the
// project's container would take. Nothing when the answer is accepted.
std::optional<std::string> checkProjectDir(const std::vector<std::string>& projects, const std::string& dir,
                                           const std::string& serverName);

// Creates <Dirs.Project>/<projectDir> with addons/, conf/ and data/, and
// writes conf/odoo.conf, conf/zuns.yaml, conf/Caddyfile and conf/config.alloy,
// printing one progress line per step. Every answer is checked before
// anything is created; the project is built in a directory beside its place
// and renamed in once complete, so a failure (or a kill) never leaves a
// half-made project behind.
Status projectSetup(const App& app, const std::string& projectName, const std::string& projectDir,
                    const std::string& edition, const std::string& version);

}  // namespace zun::cli
