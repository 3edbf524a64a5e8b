#include "ui/confirm.hpp"

#include <string>

#include "ui/style.hpp"

namespace zun::ui {

bool AreYouSure(std::string_view prompt, TerminalIO io) {
    const std::string questions[] = {
        fmt::format("Are you sure you want to {}?", prompt),
        fmt::format("Are you really sure you want to {}?", prompt),
    };
    for (const auto& question : questions) {
        bool yes = false;
        Status answered = RunForm({Confirm{.title = question, .value = &yes}}, io);
        if (!answered) {
            Warning.PrintFormatted("prompt failed: {}", answered.error());
            return false;
        }
        if (!yes) return false;
    }
    return true;
}

}  // namespace zun::ui
