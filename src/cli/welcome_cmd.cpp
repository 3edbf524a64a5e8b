#include "cli/welcome.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cli/builders.hpp"
#include "host/facts.hpp"
#include "host/files.hpp"
#include "host/text.hpp"
#include "odoo/branch.hpp"
#include "ui/banner.hpp"

namespace zun::cli {

namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A fact line: "label: " and the value in bright red.
std::string fact(std::string_view label, std::string_view value) {
    return fmt::format("{}: {}{}{}\n", label, ui::ansi::BrightRed, value, ui::ansi::Default);
}

}  // namespace

std::vector<ExampleCommands> commandList() {
    return {
        {"database instance commands",
         {
             {"zun db reset", "Complete rebuild of the db server"},
             {"zun db logs", "Follow the postgresql logs"},
             {"zun db psql", "Direct psql access to the postgres database"},
         }},
        {"odoo repo commands",
         {
             {"zun repo clone", "Clone specific Odoo branch repository"},
             {"zun repo update", "Update specific Odoo branch repository"},
             {"zun repo prune", "Prune unused branches in the Odoo repository"},
         }},
        {"project commands",
         {
             {"zun project init", "Setup a new project"},
             {"zun project reset", "Drop project database and clear filestore"},
         }},
        {"instance commands",
         {
             {"zun instance create", "Initialize the project instance"},
             {"zun start", "Start the project instance"},
             {"zun stop", "Stop the project instance"},
             {"zun restart", "Restart the project instance"},
             {"zun logs", "Follow the project logs"},
             {"zun psql", "Open PostgreSQL shell of project database"},
             {"zun exec", "Open bash shell on project instance"},
             {"zun updateuser", "Update the an username or password"},
         }},
        {"admin commands",
         {
             {"zun ps", "List all project instances"},
             {"zun hosts", "Update the /etc/hosts file with project instances (requires sudo)"},
         }},
    };
}

std::string WelcomeText(const std::string& title, const std::string& version,
                        const std::vector<ExampleCommands>& commands, const WelcomeFacts& facts) {
    const std::string fqdn = host::GetFQDN().fqdn;
    const host::OSVersion os = host::GetOSVersionName();
    const std::string osLine = trim(os.name + " " + os.versionID);
    std::size_t width = 0;
    for (const auto& group : commands)
        for (const auto& command : group.Commands) width = std::max(width, command.Cmd.size());

    std::string out;
    out += ui::ansi::Magenta;
    // The banner font has every capital; a renderer failure leaves the
    // plain name rather than no title at all.
    auto banner = ui::Banner(host::ToUpper(title), "rectangles");
    out += banner ? *banner : host::ToUpper(title);
    out += "\n\n";
    out += fmt::format("{}{}\n\n", version, ui::ansi::Default);

    out += fact("type", "<production>");
    out += fact("fqdn", fqdn);
    if (host::Exists(facts.odooCheckout)) {
        std::string odooVersion;
        if (auto branch = odoo::GetOdooBranchVersion(facts.odooCheckout)) {
            odooVersion = branch->version;
        } else {
            std::fflush(stdout);
            fmt::print(stderr, "warning: could not detect Odoo version: {}\n", branch.error());
        }
        out += fact("Odoo", odooVersion);
    }
    out += fact("OS", osLine);
    out += "\n";

    out += "Overview of useful commands:\n\n";
    for (const auto& group : commands) {
        out += fmt::format("{}{}{}:\n", ui::ansi::Magenta, group.Name, ui::ansi::Default);
        for (const auto& command : group.Commands) {
            out += fmt::format(" $ {}{:<{}}{}{}\n", ui::ansi::Magenta, command.Cmd, width + 2,
                               ui::ansi::Default, command.Help);
        }
    }
    out += "\n";
    return out;
}

Status Welcome(const std::string& title, const std::string& version,
               const std::vector<ExampleCommands>& commands, const WelcomeFacts& facts) {
    const std::string text = WelcomeText(title, version, commands, facts);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

Command welcomeCmd(App& app) {
    return Command{
        .Use = "welcome",
        .Short = "Display welcome message",
        .Run = [&app](const Invocation&) -> Status {
            return Welcome(app.Name, app.Version, commandList());
        },
    };
}

}  // namespace zun::cli
