// Manual pages: one roff page per visible command, named after its path
// (prog.1, prog-config.1, prog-config-show.1), with cross references between
// a command, its parent and its subcommands.

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "cmdline/help.hpp"
#include "cmdline/parser.hpp"
#include "cmdline/runner.hpp"
#include "host/files.hpp"
#include "host/text.hpp"

namespace zun::cmdline {

namespace {

// Text made safe for roff: backslashes escaped, hyphens literal, and lines
// that would start with a control character protected.
std::string roffEscape(std::string_view text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

// Paragraphs of a help text: empty lines become paragraph breaks, indented
// lines are kept as they are.
std::string roffText(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.empty())
            out += ".PP\n";
        else if (line.starts_with(' '))
            out += ".nf\n" + roffEscape(line) + "\n.fi\n";
        else
            out += roffEscape(line) + "\n";
        start = end + 1;
    }
    return out;
}

std::string pageName(const std::vector<const Command*>& path) {
    std::string name;
    for (const Command* command : path) name += (name.empty() ? "" : "-") + command->name();
    return name;
}

bool listed(const Command& command) { return !command.Hidden && command.name() != "help"; }

std::string manDate() {
    std::time_t now = std::time(nullptr);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0')
        now = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%b %Y", &tm);
    return buffer;
}

std::string renderPage(const std::string& version, const std::vector<const Command*>& path) {
    const Command& command = *path.back();
    const std::string program = path.front()->name();
    std::string page;
    page += fmt::format(".TH \"{}\" \"1\" \"{}\" \"{} {}\" \"{} Manual\"\n", host::ToUpper(pageName(path)),
                        manDate(), program, version, program);
    page += ".nh\n.ad l\n";
    page += ".SH NAME\n" + roffEscape(pageName(path)) + " \\- " + roffEscape(command.Short) + "\n";
    page += ".SH SYNOPSIS\n";
    if (command.Run) page += "\\fB" + roffEscape(useLine(path)) + "\\fP\n";
    if (command.hasSubcommands()) {
        if (command.Run) page += ".br\n";
        page += "\\fB" + roffEscape(commandPath(path) + " [command]") + "\\fP\n";
    }
    page += ".SH DESCRIPTION\n";
    page += roffText(command.Long.empty() ? command.Short : command.Long);
    page += ".SH OPTIONS\n";
    std::vector<Flag> flags = allFlags(command);
    std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.Long < b.Long; });
    for (const Flag& flag : flags) {
        page += ".TP\n";
        if (flag.Short != 0) page += fmt::format("\\fB\\-{}\\fP, ", flag.Short);
        page += "\\fB\\-\\-" + roffEscape(flag.Long) + "\\fP";
        if (flag.Type != FlagType::Bool) page += "=" + roffEscape(flag.Default.empty() ? "\"\"" : flag.Default);
        page += "\n" + roffEscape(flag.Help) + "\n";
    }
    std::vector<std::string> related;
    if (path.size() > 1) related.push_back(pageName({path.begin(), path.end() - 1}));
    std::vector<const Command*> children;
    for (const Command& child : command.Children)
        if (listed(child)) children.push_back(&child);
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    for (const Command* child : children) {
        std::vector<const Command*> childPath = path;
        childPath.push_back(child);
        related.push_back(pageName(childPath));
    }
    if (!related.empty()) {
        page += ".SH SEE ALSO\n";
        for (std::size_t i = 0; i < related.size(); ++i)
            page += "\\fB" + roffEscape(related[i]) + "\\fP(1)" + (i + 1 < related.size() ? ", " : "\n");
    }
    return page;
}

Status writePages(const std::string& version, std::vector<const Command*>& path,
                  const std::filesystem::path& dir) {
    std::filesystem::path file = dir / (pageName(path) + ".1");
    if (auto written = host::WriteFileAtomic(file, renderPage(version, path), 0666); !written)
        return written;
    for (const Command& child : path.back()->Children) {
        if (!listed(child)) continue;
        path.push_back(&child);
        if (auto status = writePages(version, path, dir); !status) return status;
        path.pop_back();
    }
    return {};
}

}  // namespace

Command manCmd(std::string version) {
    return Command{
        .Use = "man [directory]",
        .Short = "Generates manpages",
        .Long = "Generates manpages: one page per command, written into the directory given\n"
                "(created when missing) or the current directory.",
        .Args = maximumNArgs(1),
        .Hidden = true,
        .Run = [version = std::move(version)](const Invocation& inv) -> Status {
            std::filesystem::path dir = inv.args.empty() ? "." : inv.args[0];
            std::error_code failed;
            std::filesystem::create_directories(dir, failed);
            if (failed) return fail(errorf("mkdir {}: {}", dir.string(), failed.message()));
            std::vector<const Command*> path{inv.path.front()};
            return writePages(version, path, dir);
        },
    };
}

}  // namespace zun::cmdline
