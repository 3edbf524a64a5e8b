#pragma once

// Answers that come from flags instead of a form. Users who script their
// set-up give every answer as a flag; the form then asks only for what the
// flags leave open, and cannot be shown without a terminal.

#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.hpp"
#include "common/error.hpp"

namespace zun::cli {

// True when standard input is a terminal, so a form can be shown.
bool canShowForm();

// The error for answers that are still open while no form can be shown:
// "cannot ask for --dir, --yes: standard input is not a terminal (give them as flags)".
Error missingAnswers(const std::vector<std::string>& flags);

// The double confirmation of a destructive command. `--yes` answers both
// questions (`--yes=false` declines them); without it they are asked on the
// terminal, and without a terminal the command fails before anything is
// changed. True when confirmed.
Result<bool> confirmDestructive(const cmdline::Invocation& inv, std::string_view action);

// The --yes flag of the destructive commands.
cmdline::Flag yesFlag();

// "a, b and c" style list for messages ("none" when empty).
std::string listWords(const std::vector<std::string>& words);

}  // namespace zun::cli
