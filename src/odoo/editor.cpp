#include "odoo/editor.hpp"

#include <nlohmann/json.hpp>

#include "config/branches.hpp"
#include "config/json.hpp"
#include "host/files.hpp"

namespace zun::odoo {

// Keys are inserted in ascending byte order, the order the documents use.
using Json = nlohmann::ordered_json;

std::vector<std::string> ExtraPaths(const std::filesystem::path& repoDir, std::string_view version) {
    const std::filesystem::path base = repoDir / version;
    return {
        (base / "odoo").lexically_normal().string(),
        (base / "enterprise").lexically_normal().string(),
        (base / "design-themes").lexically_normal().string(),
        (base / "industry").lexically_normal().string(),
        "addons",
    };
}

DebugAttach AttachTarget(const std::filesystem::path& projectDir, const std::filesystem::path& repoDir,
                         std::string_view version, const std::string& host) {
    DebugAttach attach{.host = host, .mappings = {}};
    attach.mappings.push_back({(projectDir / "addons").lexically_normal().string(), "/opt/odoo/addons"});
    const std::filesystem::path base = repoDir / version;
    for (const std::string& repo : config::GetVersionRepos(version)) {
        if (!host::Exists(base / repo)) continue;
        attach.mappings.push_back({(base / repo).lexically_normal().string(), "/opt/odoo/" + repo});
    }
    return attach;
}

namespace {

Json connectTo(const DebugAttach& attach) { return {{"host", attach.host}, {"port", attach.port}}; }

Json pathMappings(const DebugAttach& attach) {
    Json mappings = Json::array();
    for (const auto& mapping : attach.mappings) {
        mappings.push_back({{"localRoot", mapping.local}, {"remoteRoot", mapping.remote}});
    }
    return mappings;
}

// The name both editors list the attach configuration under.
constexpr const char* kAttachName = "Attach to Odoo (zun debug on)";

}  // namespace

std::string VSCodeLaunchJSON(const DebugAttach& attach) {
    Json launch = {
        {"args", {"-c", "${workspaceRoot}/conf/odoo.conf", "-p", "$ODOO_PORT"}},
        {"console", "integratedTerminal"},
        {"cwd", "${workspaceRoot}"},
        {"env", Json::object()},
        {"envFile", "${workspaceFolder}/.env"},
        {"name", "Launch"},
        {"program", "${workspaceRoot}/odoo/odoo-bin"},
        {"python", "${command:python.interpreterPath}"},
        {"request", "launch"},
        {"stopOnEntry", false},
        {"type", "python"},
    };
    // Odoo's own code is stepped into too: most breakpoints worth having sit
    // between an add-on and the framework.
    Json attachTo = {
        {"connect", connectTo(attach)},         {"justMyCode", false}, {"name", kAttachName},
        {"pathMappings", pathMappings(attach)}, {"request", "attach"}, {"type", "debugpy"},
    };
    Json doc = {
        {"configurations", Json::array({launch, attachTo})},
        {"version", "0.2.0"},
    };
    return config::Prettyprint(doc);
}

std::string VSCodeSettingsJSON(const std::vector<std::string>& extraPaths) {
    Json doc = {
        {"python.analysis.extraPaths", extraPaths},
        {"python.terminal.executeInFileDir", true},
    };
    return config::Prettyprint(doc);
}

std::string ZedSettingsJSON(const std::vector<std::string>& extraPaths) {
    Json doc;
    doc["lsp"]["basedpyright"]["settings"]["basedpyright.analysis"]["extraPaths"] = extraPaths;
    return config::Prettyprint(doc);
}

std::string ZedDebugJSON(const DebugAttach& attach) {
    Json attachTo = {
        {"adapter", "Debugpy"}, {"connect", connectTo(attach)},         {"justMyCode", false},
        {"label", kAttachName}, {"pathMappings", pathMappings(attach)}, {"request", "attach"},
    };
    return config::Prettyprint(Json::array({attachTo}));
}

}  // namespace zun::odoo
