#pragma once

// Runs one command line against a command tree: parse, help, argument rule,
// handler, and the one place where a failure is printed.

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/command.hpp"
#include "ui/style.hpp"

namespace zun::cli {

// Adds the commands every tree has: help, completion (with the hidden
// __complete it calls back) and the hidden man.
void addStandardCommands(App& app, Command& root);

// A command using a group its parent does not register is a programming
// error: "group id \"x\" is not defined for subcommand \"zun y\"".
Status validateTree(const Command& root);

// Parses `words` (the arguments after the program name) and runs the command
// they name. Help requested with -h/--help or by naming a parent goes to
// standard output.
Status dispatch(App& app, const Command& root, const std::vector<std::string>& words);

// The failure report: the error block on standard error (plain text when it
// is not a terminal), then "Error executing command: <text>" on standard
// output. `commandPath` names the command for the usage hint.
void reportFailure(const Error& error, const std::string& commandPath);

// The error of a failure whose line the handler has printed already: the
// program exits with status 1 without a second report.
Error alreadyReported();

// dispatch + reportFailure; the exit status: 0, the status the error asks
// for (Error::exitStatus), else 1. An error without text is not reported.
int execute(App& app, const Command& root, const std::vector<std::string>& words);

// The text lines of the error block, for a terminal with `profile`.
std::string errorBlock(const Error& error, const std::string& commandPath, ui::ColorProfile profile);

}  // namespace zun::cli
