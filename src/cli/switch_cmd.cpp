#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cli/builders.hpp"
#include "cli/discovery.hpp"
#include "cli/report.hpp"
#include "host/text.hpp"

namespace zun::cli {

namespace {

constexpr const char* kSwitchLong =
    "Print the project directory path for the specified Odoo project.\n"
    "\n"
    "Use with shell substitution to change directory:\n"
    "\n"
    "  cd \"$(zun switch <project>)\"\n"
    "\n"
    "Alternatively, add a shell alias or function:\n"
    "\n"
    "  zun() { if [ \"$1\" = \"switch\" ]; then cd \"$(command zun \"$@\")\"; else command zun "
    "\"$@\"; fi; }";

}  // namespace

Command switchCmd(App& app) {
    return Command{
        .Use = "switch <project>",
        .Short = "Print the project directory path for the specified project",
        .Long = kSwitchLong,
        .Args = exactArgs(1),
        .Run = [&app](const Invocation& inv) -> Status {
            const std::string& project = inv.args.at(0);
            if (host::ExistsIn(GetCurrentOdooProjects(app), project)) {
                const auto dir = (std::filesystem::path(app.zun->Dirs.Project) / project).lexically_normal();
                fmt::print("{}\n", dir.string());
                std::fflush(stdout);
                return {};
            }
            return fail(errorf("project {} not found in {}", host::Quote(project), app.zun->Dirs.Project));
        },
        .Complete = [&app](const Invocation&, const std::string&) { return validProjectNames(app); },
    };
}

}  // namespace zun::cli
