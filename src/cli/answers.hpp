#pragma once

// Answers that come from flags instead of a form. Users who script their
// set-up give every answer as a flag; the form then asks only for what the
// flags leave open, and cannot be shown without a terminal.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace zun::cli {

// True when standard input is a terminal, so a form can be shown.
bool canShowForm();

// The error for answers that are still open while no form can be shown:
// "cannot ask for --dir, --yes: standard input is not a terminal (give them as flags)".
Error missingAnswers(const std::vector<std::string>& flags);

// "a, b and c" style list for messages ("none" when empty).
std::string listWords(const std::vector<std::string>& words);

}  // namespace zun::cli
