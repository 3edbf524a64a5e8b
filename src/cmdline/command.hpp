#pragma once

// The declarative command model: a command is plain data plus a handler, and
// a program is a tree of commands. The parser (parser.hpp) walks the tree and
// the runner (runner.hpp) runs one command of it; neither knows which
// commands a program has.
//
//     Command{
//         .Use = "exec [username]",
//         .Short = "Execute a command in the instance",
//         .GroupID = "instance",
//         .Args = maximumNArgs(1),
//         .Flags = {stringFlag("domain", 'd', "local", "Domain to use"),
//                   intFlag("offset", 'o', 0, "Offset for query"),
//                   boolFlag("count", 'c', false, "Count records")},
//         .Run = [&state](const Invocation& inv) -> Status {
//             std::string user = inv.args.empty() ? "odoo" : inv.args[0];
//             ... inv.getString("domain"), inv.getInt("offset"), inv.getBool("count")
//             return {};
//         },
//     };
//
// Designated initialisers must follow the member order below: Use, Aliases,
// Short, Long, GroupID, Args, Flags, Hidden, Run, Complete, Children, Groups,
// DisableFlagParsing. Handlers capture whatever context they need.
//
// Flags are read by long name at run time; asking for a flag the command does
// not declare is a programming error and aborts.
//
// A handler that fails returns the error; the runner prints it once, as the
// program's failure, and exits with status 1. A handler that has already
// shown the failure in its own words returns an error without text,
// Error::withExitStatus("", status): the run fails with that status and the
// runner prints nothing more.
//
// Completion of positional arguments, offered by the `completion <shell>`
// scripts through the hidden `__complete` command:
//     .Complete = [&](const Invocation& inv, const std::string& toComplete) {
//         return Completion{.candidates = names, .noFileCompletion = true};
//     },
// inv.args holds the words before the one being completed; the shell
// filters the candidates by the typed prefix.
//
// A parent command (one with children and no Run) prints its help when named
// alone, and fails with "unknown command \"x\" for \"prog parent\"" when
// given a word that is none of its children; -h/--help prints the help of the
// command named and succeeds.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zun::cmdline {

struct Command;

enum class FlagType { String, Int, Bool };

struct Flag {
    std::string Long{};  // without dashes: "domain"
    char Short = 0;      // one letter, 0 when the flag has none
    FlagType Type = FlagType::String;
    std::string Default{};  // as text: "local", "0", "false"
    std::string Help{};
};

Flag stringFlag(std::string name, char shorthand, std::string value, std::string help);
Flag intFlag(std::string name, char shorthand, std::int64_t value, std::string help);
Flag boolFlag(std::string name, char shorthand, bool value, std::string help);

// How many positional arguments a command accepts.
struct ArgRule {
    enum class Kind { Any, Exactly, AtMost };
    Kind kind = Kind::Any;
    int n = 0;
};

inline ArgRule anyArgs() { return {}; }
// Refuses other counts with "accepts %d arg(s), received %d".
inline ArgRule exactArgs(int n) { return {ArgRule::Kind::Exactly, n}; }
// Refuses more with "accepts at most %d arg(s), received %d".
inline ArgRule maximumNArgs(int n) { return {ArgRule::Kind::AtMost, n}; }

// One run of a command: the positional arguments and the flag values.
class Invocation {
public:
    Invocation(const Command& command, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> setFlags);

    const Command& command;
    std::vector<std::string> args;
    // The commands from the root to this one; set by the runner.
    std::vector<const Command*> path;

    std::string getString(std::string_view name) const;
    std::int64_t getInt(std::string_view name) const;
    bool getBool(std::string_view name) const;
    // Every value of a repeatable string flag, in the order given ({} when
    // not given: a repeatable flag has no default).
    std::vector<std::string> getStrings(std::string_view name) const;
    // True when the flag was given on the command line.
    bool changed(std::string_view name) const;

private:
    const Flag& flag(std::string_view name) const;
    const std::string* given(std::string_view name) const;
    std::vector<std::pair<std::string, std::string>> setFlags_;
};

// Candidates for the positional argument being completed. The shell filters
// them by the typed prefix. noFileCompletion stops the shell from falling
// back to file names.
struct Completion {
    std::vector<std::string> candidates{};
    bool noFileCompletion = false;
};

using Handler = std::function<Status(const Invocation&)>;
// inv.args holds the arguments before the one being completed.
using CompletionFunc = std::function<Completion(const Invocation& inv, const std::string& toComplete)>;

struct Group {
    std::string ID{};
    std::string Title{};
};

struct Command {
    std::string Use{};  // name, optionally followed by an argument hint: "switch <project>"
    std::vector<std::string> Aliases{};
    std::string Short{};
    std::string Long{};
    std::string GroupID{};  // empty: listed among the ungrouped commands
    ArgRule Args{};
    std::vector<Flag> Flags{};
    bool Hidden = false;        // runs, but is never listed in help or completion
    Handler Run{};              // empty for parents: invoking one prints its help
    CompletionFunc Complete{};  // positional-argument completion, optional
    std::vector<Command> Children{};
    std::vector<Group> Groups{};  // groups its children may use, in listing order
    // Hands every word after the command's name to the handler untouched
    // (no flag parsing, no -h/--help).
    bool DisableFlagParsing = false;

    // The first word of Use.
    std::string name() const;
    Command& add(Command child);
    bool hasSubcommands() const { return !Children.empty(); }
};

}  // namespace zun::cmdline
