#include "cmdline/help.hpp"

#include <algorithm>

#include "cmdline/parser.hpp"
#include "host/text.hpp"

namespace zun::cmdline {

namespace {

std::string typeName(FlagType type) {
    switch (type) {
        case FlagType::String: return "string";
        case FlagType::Int: return "int";
        case FlagType::Bool: return "";
    }
    return "";
}

bool defaultIsZero(const Flag& flag) {
    switch (flag.Type) {
        case FlagType::String: return flag.Default.empty();
        case FlagType::Int: return flag.Default == "0";
        case FlagType::Bool: return flag.Default == "false";
    }
    return true;
}

std::vector<const Command*> visibleChildren(const Command& command, std::string_view group) {
    std::vector<const Command*> children;
    for (const Command& child : command.Children)
        if (!child.Hidden && child.GroupID == group) children.push_back(&child);
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    return children;
}

}  // namespace

std::string useLine(const std::vector<const Command*>& path) {
    std::vector<const Command*> parents(path.begin(), path.end() - 1);
    std::string line = commandPath(parents);
    if (!line.empty()) line += ' ';
    line += path.back()->Use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

std::string renderFlags(const Command& command) {
    std::vector<Flag> flags = allFlags(command);
    std::sort(flags.begin(), flags.end(),
              [](const Flag& a, const Flag& b) { return a.Long < b.Long; });
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t width = 0;
    for (const Flag& flag : flags) {
        std::string left = flag.Short != 0 ? fmt::format("  -{}, --{}", flag.Short, flag.Long)
                                           : fmt::format("      --{}", flag.Long);
        if (std::string type = typeName(flag.Type); !type.empty()) left += " " + type;
        std::string right = flag.Help;
        if (!defaultIsZero(flag))
            right += flag.Type == FlagType::String ? fmt::format(" (default {})", host::Quote(flag.Default))
                                                   : fmt::format(" (default {})", flag.Default);
        width = std::max(width, left.size());
        rows.emplace_back(std::move(left), std::move(right));
    }
    std::string text;
    for (const auto& [left, right] : rows)
        text += left + std::string(width - left.size() + 3, ' ') + right + "\n";
    return text;
}

std::string renderHelp(const std::vector<const Command*>& path, ui::ColorProfile profile) {
    const Command& command = *path.back();
    auto heading = [&](std::string_view title) {
        return "\n" + ui::Header.Render(title, profile) + "\n";
    };
    std::string text;
    const std::string& about = command.Long.empty() ? command.Short : command.Long;
    if (!about.empty()) text += about + "\n";

    text += heading("Usage");
    if (command.Run) text += "  " + useLine(path) + "\n";
    const bool hasVisibleChildren =
        std::any_of(command.Children.begin(), command.Children.end(),
                    [](const Command& child) { return !child.Hidden; });
    if (hasVisibleChildren) text += "  " + commandPath(path) + " [command]\n";

    if (!command.Aliases.empty()) {
        std::string names = command.name();
        for (const std::string& alias : command.Aliases) names += ", " + alias;
        text += heading("Aliases") + "  " + names + "\n";
    }

    if (hasVisibleChildren) {
        std::size_t width = 11;
        for (const Command& child : command.Children)
            if (!child.Hidden) width = std::max(width, child.name().size());
        auto listing = [&](std::string_view title, std::string_view group) {
            std::vector<const Command*> children = visibleChildren(command, group);
            if (children.empty()) return;
            text += heading(title);
            for (const Command* child : children)
                text += fmt::format("  {:<{}} {}\n", child->name(), width, child->Short);
        };
        listing("Available Commands", "");
        for (const Group& group : command.Groups) listing(group.Title, group.ID);
    }

    text += heading("Flags") + renderFlags(command);
    if (hasVisibleChildren)
        text += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                            commandPath(path));
    return text;
}

}  // namespace zun::cmdline
