#include <cstdio>

#include "cli/app.hpp"
#include "cli/builders.hpp"
#include "config/json.hpp"

namespace zun::cli {

namespace {

// The App as `config show` prints it; the templates are listed as an empty
// object and the secrets of the configuration are masked.
nlohmann::ordered_json appJSON(const App& app) {
    nlohmann::ordered_json json;
    json["Name"] = app.Name;
    json["Usage"] = app.Usage;
    json["Version"] = app.Version;
    json["EmbedFS"] = nlohmann::ordered_json::object();
    json["ZUN"] = config::ZunConfJSON(*app.zun);
    json["InProject"] = app.InProject;
    return json;
}

}  // namespace

Command configShowCmd(App& app) {
    return Command{
        .Use = "show",
        .Short = "Display ZUN configuration",
        .Long = "Display ZUN configuration by showing the current settings and values.",
        .Run = [&app](const Invocation&) -> Status {
            std::string text = config::Prettyprint(appJSON(app)) + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            return {};
        },
    };
}

}  // namespace zun::cli
