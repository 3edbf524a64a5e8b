#pragma once

// The JSON documents written by `config vscode` and `config zed`.
//
// Each document is two-space indented JSON with the keys of every object in
// ascending byte order, "<", ">" and "&" written as Unicode escapes (as the
// editors' own tools write them) and no newline after the closing brace.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zun::odoo {

// The analysis paths of a project of `version`: the odoo, enterprise,
// design-themes and industry checkouts under `repoDir`/<version>, then the
// project's own "addons" (relative to the project directory).
std::vector<std::string> ExtraPaths(const std::filesystem::path& repoDir, std::string_view version);

// .vscode/launch.json: one Python launch configuration running odoo-bin.
std::string VSCodeLaunchJSON();

// .vscode/settings.json with the analysis paths.
std::string VSCodeSettingsJSON(const std::vector<std::string>& extraPaths);

// .zed/settings.json: the basedpyright language server with the analysis paths.
std::string ZedSettingsJSON(const std::vector<std::string>& extraPaths);

}  // namespace zun::odoo
