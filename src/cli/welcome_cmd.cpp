#include "cli/welcome.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "cli/builders.hpp"
#include "cmdline/parser.hpp"
#include "host/facts.hpp"
#include "host/files.hpp"
#include "host/text.hpp"
#include "odoo/branch.hpp"
#include "ui/banner.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The colour codes of the screen; all empty when it is written without colour.
struct Palette {
    std::string_view magenta, brightRed, reset;
};

Palette paletteFor(bool colour) {
    if (!colour) return {};
    return {ui::ansi::Magenta, ui::ansi::BrightRed, ui::ansi::Default};
}

// A fact line: "label: " and the value in bright red.
std::string fact(const Palette& palette, std::string_view label, std::string_view value) {
    return fmt::format("{}: {}{}{}\n", label, palette.brightRed, value, palette.reset);
}

// Whether the words after the program name in `line` ("zun db reset") name a
// command of the tree.
bool namesCommand(const cmdline::Command& root, const std::string& line) {
    std::istringstream words(line);
    std::string word;
    words >> word;  // the program name
    const cmdline::Command* command = &root;
    while (words >> word) {
        command = cmdline::findChild(*command, word);
        if (command == nullptr) return false;
    }
    return command != &root;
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

std::vector<ExampleCommands> availableCommands(const std::vector<ExampleCommands>& commands,
                                               const cmdline::Command& root) {
    std::vector<ExampleCommands> available;
    for (const auto& group : commands) {
        ExampleCommands kept{group.Name, {}};
        for (const auto& command : group.Commands)
            if (namesCommand(root, command.Cmd)) kept.Commands.push_back(command);
        if (!kept.Commands.empty()) available.push_back(std::move(kept));
    }
    return available;
}

std::string WelcomeText(const std::string& title, const std::string& version,
                        const std::vector<ExampleCommands>& commands, const WelcomeFacts& facts, bool colour) {
    const Palette palette = paletteFor(colour);
    const std::string fqdn = host::GetFQDN().fqdn;
    // Without /etc/os-release the screen shows no system name.
    const host::OSVersion os = host::GetOSVersionName().value_or(host::OSVersion{});
    const std::string osLine = trim(os.name + " " + os.versionID);
    std::size_t width = 0;
    for (const auto& group : commands)
        for (const auto& command : group.Commands) width = std::max(width, command.Cmd.size());

    std::string out;
    out += palette.magenta;
    // The banner font has every capital; a renderer failure leaves the
    // plain name rather than no title at all.
    auto banner = ui::Banner(host::ToUpper(title), "rectangles");
    out += banner ? *banner : host::ToUpper(title);
    out += "\n\n";
    out += fmt::format("{}{}\n\n", version, palette.reset);

    out += fact(palette, "type", "<production>");
    out += fact(palette, "fqdn", fqdn);
    if (host::Exists(facts.odooCheckout)) {
        std::string odooVersion;
        if (auto branch = odoo::GetOdooBranchVersion(facts.odooCheckout)) {
            odooVersion = branch->version;
        } else {
            std::fflush(stdout);
            fmt::print(stderr, "warning: could not detect Odoo version: {}\n", branch.error());
        }
        out += fact(palette, "Odoo", odooVersion);
    }
    out += fact(palette, "OS", osLine);
    out += "\n";

    out += "Overview of useful commands:\n\n";
    for (const auto& group : commands) {
        out += fmt::format("{}{}{}:\n", palette.magenta, group.Name, palette.reset);
        for (const auto& command : group.Commands) {
            out +=
                fmt::format(" $ {}{:<{}}{}{}\n", palette.magenta, command.Cmd, width + 2, palette.reset, command.Help);
        }
    }
    out += "\n";
    return out;
}

Status Welcome(const std::string& title, const std::string& version, const std::vector<ExampleCommands>& commands,
               const WelcomeFacts& facts) {
    const bool colour = ui::DetectProfile(STDOUT_FILENO) != ui::ColorProfile::None;
    const std::string text = WelcomeText(title, version, commands, facts, colour);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

Command welcomeCmd(App& app) {
    return Command{
        .Use = "welcome",
        .Short = "Display welcome message",
        // The overview names only commands this build has.
        .Run = [&app](const Invocation& inv) -> Status {
            return Welcome(app.Name, app.Version, availableCommands(commandList(), *inv.path.front()));
        },
    };
}

}  // namespace zun::cli
