#pragma once

// Runs one command line against a command tree: parse, help, argument rule,
// handler, and the one place where a failure is printed.

#include <string>
#include <vector>

#include "cmdline/command.hpp"
#include "ui/style.hpp"

namespace zun::cmdline {

// The commands every tree has, named after the root (the program): help,
// completion (with the hidden __complete its scripts call back) and the
// hidden man, whose pages carry `version`.
void addStandardCommands(Command& root, const std::string& version);

Command completionCmd(const std::string& program);
Command completeCmd();
Command manCmd(std::string version);

// A command using a group its parent does not register is a programming
// error: "group id \"x\" is not defined for subcommand \"prog y\"".
Status validateTree(const Command& root);

// Parses `words` (the arguments after the program name) and runs the command
// they name. Help requested with -h/--help or by naming a parent goes to
// standard output.
Status dispatch(const Command& root, const std::vector<std::string>& words);

// The failure report: the error block on standard error (plain text when it
// is not a terminal), then "Error executing command: <text>" on standard
// output. `commandPath` names the command for the usage hint.
void reportFailure(const Error& error, const std::string& commandPath);

// dispatch + reportFailure; the exit status: 0, the status the error asks
// for (Error::exitStatus), else 1. An error without text is not reported:
// the command has already shown what went wrong in its own words.
int execute(const Command& root, const std::vector<std::string>& words);

// The text lines of the error block, for a terminal with `profile`.
std::string errorBlock(const Error& error, const std::string& commandPath, ui::ColorProfile profile);

}  // namespace zun::cmdline
