#pragma once

// The welcome screen: the program's name as a banner, a few facts about this
// machine and an overview of the most useful commands.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cmdline/command.hpp"
#include "common/error.hpp"

namespace zun::cli {

struct ExampleCommand {
    std::string Cmd;   // a command line to show
    std::string Help;  // what it does
};

struct ExampleCommands {
    std::string Name;  // group title
    std::vector<ExampleCommand> Commands;
};

// The overview shown by `zun welcome`, whole.
std::vector<ExampleCommands> commandList();

// The rows of `commands` that name a command of the tree under `root`, in
// their order; groups left without rows are dropped.
std::vector<ExampleCommands> availableCommands(const std::vector<ExampleCommands>& commands,
                                               const cmdline::Command& root);

// Where the screen looks for facts; tests point these elsewhere.
struct WelcomeFacts {
    // The Odoo checkout whose branch is shown; inside a project container
    // this is where the odoo repository is mounted.
    std::filesystem::path odooCheckout = "/opt/odoo/odoo";
};

// The screen as text, with colour codes when `colour`.
std::string WelcomeText(const std::string& title, const std::string& version,
                        const std::vector<ExampleCommands>& commands, const WelcomeFacts& facts = {},
                        bool colour = true);

// Writes WelcomeText to standard output, coloured only when it is a terminal
// that shows colours and NO_COLOR is not set. Never fails.
Status Welcome(const std::string& title, const std::string& version,
               const std::vector<ExampleCommands>& commands, const WelcomeFacts& facts = {});

}  // namespace zun::cli
