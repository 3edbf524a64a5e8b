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

Status requireProject(const App& app) {
    if (app.InProject) return {};
    return fail(reportError("not in a project directory"));
}

}  // namespace zun::cli
