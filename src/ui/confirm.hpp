#pragma once

// The double confirmation in front of destructive commands.

#include <string_view>

#include "ui/form.hpp"

namespace zun::ui {

// Asks "Are you sure you want to <prompt>?" and then "Are you really sure
// you want to <prompt>?", both starting at no. True only when both are
// answered yes. A form that cannot run or is aborted prints
// "prompt failed: <error>" in the Warning style and counts as no.
bool AreYouSure(std::string_view prompt, TerminalIO io = {});

}  // namespace zun::ui
