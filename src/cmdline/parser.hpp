#pragma once

// The command-line parser: finds the command a line names and parses its
// flags and positional arguments. It follows the conventions users know from
// Go tools (cobra/pflag): subcommand words may be mixed with flags,
// "--name=value", "--name value", "-nvalue", "-n value", "-n=value",
// combined one-letter booleans ("-abc"), "--" ends the flags, and every
// command has -h/--help. Error texts are the ones those tools print, so
// scripts and habits carry over.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmdline/command.hpp"
#include "common/error.hpp"

namespace zun::cmdline {

struct ParsedLine {
    std::vector<const Command*> path;  // root first, the command to run last
    std::vector<std::string> args;     // positional arguments
    // Flags given, by long name, value normalised ("true"/"false", decimal
    // integers); a repeated flag appears repeatedly, the last one counts.
    std::vector<std::pair<std::string, std::string>> flags;
    bool help = false;  // -h/--help was given

    const Command& command() const { return *path.back(); }
};

// "prog config show" for the path prog, config, show.
std::string commandPath(const std::vector<const Command*>& path);

// Finds the command named by the leading words of `words` (flags may stand
// between them) and returns its path plus the words left for it. Never fails.
std::pair<std::vector<const Command*>, std::vector<std::string>> findCommand(
    const Command& root, const std::vector<std::string>& words);

// Parses `words` against the command tree. Errors: "unknown command %q for
// %q" (a parent given a word that is none of its subcommands), "unknown
// flag: --x", "unknown shorthand flag: 'x' in -xyz", "flag needs an
// argument: --x" / "flag needs an argument: 'x' in -x", "bad flag syntax:
// ---x", "invalid argument %q for %q flag: <conversion error>".
Result<ParsedLine> parseLine(const Command& root, const std::vector<std::string>& words);

// Parses only the flags and positional arguments of `command`.
Status parseFlags(const Command& command, const std::vector<std::string>& words, ParsedLine& out);

// The argument-count rule: "accepts %d arg(s), received %d",
// "accepts at most %d arg(s), received %d".
Status checkArgs(const Command& command, const std::vector<std::string>& args);

// The implicit help flag every command has.
Flag helpFlag(const Command& command);
// The command's flags followed by its help flag.
std::vector<Flag> allFlags(const Command& command);

// A child by name or alias, hidden ones included; nullptr when none.
const Command* findChild(const Command& parent, std::string_view word);

// Conversions with the error texts of Go's strconv, which users of
// Go-based tools see in flag errors.
// Base prefixes 0x, 0o, 0b and a leading 0 (octal) are accepted, as are
// underscores between digits (1_000).
Result<std::int64_t> parseInt(std::string_view text);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> parseBool(std::string_view text);

}  // namespace zun::cmdline
