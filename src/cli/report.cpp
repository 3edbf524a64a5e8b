#include "cli/report.hpp"

#include "ui/style.hpp"

namespace zun::cli {

Error shownFailure() { return Error::withExitStatus("", 1); }

Error reportError(std::string_view text) {
    ui::Error.Println(text);
    return shownFailure();
}

Error reportError(const Error& cause, std::string_view context) {
    ui::Error.Printfln("{}: {}", context, cause);
    return shownFailure();
}

Error reportOneLine(const Error& cause, std::string_view context) {
    std::string text;
    bool pendingBlank = false;
    for (char c : cause.message()) {
        if (c == '\n') {
            pendingBlank = true;
        } else if (pendingBlank && (c == '\t' || c == ' ')) {
            continue;
        } else {
            if (pendingBlank) text += ' ';
            pendingBlank = false;
            text += c;
        }
    }
    return reportError(wrap(cause, "{}", text), context);
}

Status requireProject(const App& app) {
    if (app.InProject) return {};
    return fail(reportError("not in a project directory"));
}

}  // namespace zun::cli
