#include "cmdline/runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "cmdline/help.hpp"
#include "cmdline/parser.hpp"
#include "host/text.hpp"
#include "ui/style.hpp"

namespace zun::cmdline {

namespace {

void writeOut(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void printHelp(const std::vector<const Command*>& path) {
    writeOut(stdout, renderHelp(path, ui::DetectProfile(STDOUT_FILENO)));
}

bool wantsUsageHint(const std::string& text) {
    for (std::string_view prefix :
         {"flag needs an argument:", "unknown flag:", "unknown shorthand flag:", "unknown command", "invalid argument"})
        if (text.starts_with(prefix)) return true;
    return false;
}

Command helpCmd(const std::string& program) {
    return Command{
        .Use = "help [command]",
        .Short = "Help about any command",
        .Long =
            "Help provides help for any command in the application.\n"
            "Simply type " +
            program + " help [path to command] for full details.",
        .Run = [](const Invocation& inv) -> Status {
            const Command& root = *inv.path.front();
            auto [path, rest] = findCommand(root, inv.args);
            if (!rest.empty())
                return fail(
                    errorf("unknown command {} for {}", host::Quote(rest.front()), host::Quote(commandPath(path))));
            printHelp(path);
            return {};
        },
        .Complete =
            [](const Invocation& inv, const std::string&) {
                auto [path, rest] = findCommand(*inv.path.front(), inv.args);
                Completion completion{.noFileCompletion = true};
                if (!rest.empty()) return completion;
                for (const Command& child : path.back()->Children)
                    if (!child.Hidden && child.name() != "help")
                        completion.candidates.push_back(child.name() + "\t" + child.Short);
                return completion;
            },
    };
}

Status validateGroups(const Command& command, std::vector<const Command*>& path) {
    for (const Command& child : command.Children) {
        path.push_back(&child);
        if (!child.GroupID.empty() && std::none_of(command.Groups.begin(), command.Groups.end(),
                                                   [&](const Group& group) { return group.ID == child.GroupID; }))
            return fail(errorf("group id {} is not defined for subcommand {}", host::Quote(child.GroupID),
                               host::Quote(commandPath(path))));
        if (auto status = validateGroups(child, path); !status) return status;
        path.pop_back();
    }
    return {};
}

}  // namespace

void addStandardCommands(Command& root, const std::string& version) {
    root.add(helpCmd(root.name()));
    root.add(completionCmd(root.name()));
    root.add(completeCmd());
    root.add(manCmd(version));
}

Status validateTree(const Command& root) {
    std::vector<const Command*> path{&root};
    return validateGroups(root, path);
}

Status dispatch(const Command& root, const std::vector<std::string>& words) {
    auto line = parseLine(root, words);
    if (!line) return fail(line.error());
    const Command& command = line->command();
    if (line->help || !command.Run) {
        printHelp(line->path);
        return {};
    }
    if (auto counted = checkArgs(command, line->args); !counted) return counted;
    Invocation invocation(command, std::move(line->args), std::move(line->flags));
    invocation.path = line->path;
    return command.Run(invocation);
}

std::string errorBlock(const Error& error, const std::string& path, ui::ColorProfile profile) {
    std::string block = ui::Error.Render("ERROR", profile) + "\n";
    block += error.message() + ".\n\n";
    if (wantsUsageHint(error.message()))
        block += ui::Info.Render(fmt::format("Try \"{} --help\" for usage.", path), profile) + "\n\n";
    if (!error.hint().empty()) block += ui::Info.Render(error.hint(), profile) + "\n\n";
    return block;
}

std::string failureText(const Error& error, const std::string& path, std::optional<ui::ColorProfile> terminal) {
    if (error.message().empty()) return {};
    if (terminal) return errorBlock(error, path, *terminal);
    std::string text = error.message() + "\n";
    if (!error.hint().empty()) text += error.hint() + "\n";
    return text;
}

void reportFailure(const Error& error, const std::string& path) {
    std::optional<ui::ColorProfile> terminal;
    if (isatty(STDERR_FILENO)) terminal = ui::DetectProfile(STDERR_FILENO);
    writeOut(stderr, failureText(error, path, terminal));
}

int execute(const Command& root, const std::vector<std::string>& words) {
    Status status = validateTree(root);
    if (status) status = dispatch(root, words);
    if (status) return 0;
    const Error& error = status.error();
    // An error without text ends the run quietly: a command run inside a
    // container has shown its own output, and its status is passed on.
    reportFailure(error, commandPath(findCommand(root, words).first));
    const int asked = error.exitStatus();
    return asked != 0 ? asked : 1;
}

}  // namespace zun::cmdline
