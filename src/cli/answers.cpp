#include "cli/answers.hpp"

#include <unistd.h>

#include "ui/confirm.hpp"

namespace zun::cli {

bool canShowForm() { return ::isatty(STDIN_FILENO) == 1; }

Error missingAnswers(const std::vector<std::string>& flags) {
    std::string names;
    for (const auto& flag : flags) {
        if (!names.empty()) names += ", ";
        names += "--" + flag;
    }
    return errorf("cannot ask for {}: standard input is not a terminal (give them as flags)", names);
}

Result<bool> confirmDestructive(const cmdline::Invocation& inv, std::string_view action) {
    if (inv.changed("yes")) return inv.getBool("yes");
    if (!canShowForm()) return fail(missingAnswers({"yes"}));
    return ui::AreYouSure(action);
}

cmdline::Flag yesFlag() { return cmdline::boolFlag("yes", 'y', false, "Answer yes to both confirmation questions"); }

std::string listWords(const std::vector<std::string>& words) {
    if (words.empty()) return "none";
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += words[i];
    }
    return out;
}

}  // namespace zun::cli
