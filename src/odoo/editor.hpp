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

// Where an editor attaches to the debugger of `zun debug on`: the
// project's container by its host name, and how the paths Odoo runs from
// map back onto the host.
struct DebugAttach {
    std::string host;  // <project>.<domain>, as `zun hosts` names it
    int port = 5678;
    struct Mapping {
        std::string local;   // a host path
        std::string remote;  // the same files inside the container
    };
    std::vector<Mapping> mappings;
};

// The attach target of a project: its add-ons at /opt/odoo/addons, then
// each checkout of `version` under `repoDir` that exists (the ones mounted
// into the container) at /opt/odoo/<repository>.
DebugAttach AttachTarget(const std::filesystem::path& projectDir, const std::filesystem::path& repoDir,
                         std::string_view version, const std::string& host);

// .vscode/launch.json: a Python launch configuration running odoo-bin, and
// an attach configuration for the debugger in the container.
std::string VSCodeLaunchJSON(const DebugAttach& attach);

// .vscode/settings.json with the analysis paths.
std::string VSCodeSettingsJSON(const std::vector<std::string>& extraPaths);

// .zed/settings.json: the basedpyright language server with the analysis paths.
std::string ZedSettingsJSON(const std::vector<std::string>& extraPaths);

// .zed/debug.json: the attach configuration for the debugger in the container.
std::string ZedDebugJSON(const DebugAttach& attach);

}  // namespace zun::odoo
