#pragma once

// The help page of a command and the flag table shared with the manual pages.

#include <string>
#include <vector>

#include "cmdline/command.hpp"
#include "ui/style.hpp"

namespace zun::cmdline {

// The help page of the last command of `path`: its long (or short) text, the
// usage lines, aliases, the visible subcommands (ungrouped ones first, then
// each group under its title in the order the groups are registered, sorted
// by name within each), the flags and a pointer to per-command help.
// Headings are rendered for `profile`.
std::string renderHelp(const std::vector<const Command*>& path, ui::ColorProfile profile);

// The flag table, one line per flag sorted by long name, help flag included:
// "  -d, --domain string   Domain filter".
std::string renderFlags(const Command& command);

// "prog config show [flags]" for the path prog, config, show.
std::string useLine(const std::vector<const Command*>& path);

}  // namespace zun::cmdline
