#pragma once

// Runs one command line against a command tree: parse, help, argument rule,
// handler, and the one place where a failure is printed.

#include <optional>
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

// The one place where a failure is printed: its text on standard error, as
// failureText() renders it. Standard output is left to the command's data.
void reportFailure(const Error& error, const std::string& commandPath);

// dispatch + reportFailure; the exit status: 0, the status the error asks
// for (Error::exitStatus), else 1. An error without text is not printed: a
// command run inside a container has shown its own output, and the run ends
// with that command's status.
int execute(const Command& root, const std::vector<std::string>& words);

// How standard error shows a failure. On a terminal (`terminal` holds its
// colour profile) the block: "ERROR", the text and a full stop, an empty
// line, then the usage hint for parser errors and the error's own hint, each
// followed by an empty line. Elsewhere the plain text on one line and the
// hint on the next. Nothing for an error without text. `commandPath` names
// the command for the usage hint.
std::string failureText(const Error& error, const std::string& commandPath, std::optional<ui::ColorProfile> terminal);

// The terminal block of failureText().
std::string errorBlock(const Error& error, const std::string& commandPath, ui::ColorProfile profile);

}  // namespace zun::cmdline
