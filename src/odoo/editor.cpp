#include "odoo/editor.hpp"

#include <nlohmann/json.hpp>

#include "config/json.hpp"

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

std::string VSCodeLaunchJSON() {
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
    Json doc = {
        {"configurations", Json::array({launch})},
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

}  // namespace zun::odoo
