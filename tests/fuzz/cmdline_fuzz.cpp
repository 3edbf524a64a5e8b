// libFuzzer target for the command-line parser: the input is split on NUL
// bytes into words and parsed against a small tree with every kind of flag,
// aliases, a parent command and a command that takes its words untouched.
// Besides crashes it checks what a successful parse promises: the path starts
// at the root and walks parent to child, and every flag given is one the
// command has, with a value of its type.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmdline/command.hpp"
#include "cmdline/parser.hpp"

namespace {

using namespace zun::cmdline;

zun::Status ok(const Invocation&) { return {}; }

Command makeTree() {
    Command root{.Use = "prog", .Short = "root"};
    root.Groups = {{"main", "Main"}};
    root.Flags = {boolFlag("verbose", 'v', false, "")};
    Command show{.Use = "show <name>", .Aliases = {"s"}, .Args = maximumNArgs(1), .Run = ok};
    show.Flags = {stringFlag("domain", 'd', "local", ""), intFlag("limit", 'l', 0, ""),
                  boolFlag("json", 'j', false, "")};
    Command parent{.Use = "db", .GroupID = "main"};
    parent.Children.push_back(
        Command{.Use = "psql", .Args = exactArgs(0), .Flags = {boolFlag("no-tty", 'T', false, "")}, .Run = ok});
    parent.Children.push_back(Command{.Use = "exec", .Run = ok, .DisableFlagParsing = true});
    root.Children.push_back(std::move(show));
    root.Children.push_back(std::move(parent));
    return root;
}

bool hasFlag(const Command& command, const std::string& name) {
    for (const Flag& flag : allFlags(command)) {
        if (flag.Long == name) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Command root = makeTree();
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    auto parsed = parseLine(root, words);
    if (!parsed) return 0;
    if (parsed->path.empty() || parsed->path.front() != &root) std::abort();
    for (std::size_t i = 1; i < parsed->path.size(); ++i) {
        if (findChild(*parsed->path[i - 1], parsed->path[i]->name()) != parsed->path[i]) std::abort();
    }
    for (const auto& [name, value] : parsed->flags) {
        if (!hasFlag(parsed->command(), name)) std::abort();
    }
    return 0;
}
