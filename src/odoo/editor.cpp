#include "odoo/editor.hpp"

#include <nlohmann/json.hpp>

namespace zun::odoo {
namespace {

// nlohmann::json keeps object keys in a std::map, so they come out in
// ascending byte order. Invalid UTF-8 becomes U+FFFD instead of failing.
std::string encode(const nlohmann::json& doc) {
    const std::string plain = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(plain.size() + 16);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const char c = plain[i];
        // These characters can only occur inside strings, so escaping them
        // everywhere is escaping them inside strings.
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
                   (plain[i + 2] == '\xa8' || plain[i + 2] == '\xa9')) {
            // LINE SEPARATOR and PARAGRAPH SEPARATOR break JavaScript parsers.
            out += plain[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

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
    nlohmann::json launch = {
        {"args", {"-c", "${workspaceRoot}/conf/odoo.conf", "-p", "$ODOO_PORT"}},
        {"console", "integratedTerminal"},
        {"cwd", "${workspaceRoot}"},
        {"env", nlohmann::json::object()},
        {"envFile", "${workspaceFolder}/.env"},
        {"name", "Launch"},
        {"program", "${workspaceRoot}/odoo/odoo-bin"},
        {"python", "${command:python.interpreterPath}"},
        {"request", "launch"},
        {"stopOnEntry", false},
        {"type", "python"},
    };
    nlohmann::json doc = {
        {"configurations", nlohmann::json::array({launch})},
        {"version", "0.2.0"},
    };
    return encode(doc);
}

std::string VSCodeSettingsJSON(const std::vector<std::string>& extraPaths) {
    nlohmann::json doc = {
        {"python.analysis.extraPaths", extraPaths},
        {"python.terminal.executeInFileDir", true},
    };
    return encode(doc);
}

std::string ZedSettingsJSON(const std::vector<std::string>& extraPaths) {
    nlohmann::json doc;
    doc["lsp"]["basedpyright"]["settings"]["basedpyright.analysis"]["extraPaths"] = extraPaths;
    return encode(doc);
}

}  // namespace zun::odoo
