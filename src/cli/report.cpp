#include "cli/report.hpp"

#include "cmdline/command.hpp"
#include "ui/style.hpp"

namespace zun::cli {

Error reportError(std::string text) {
    ui::Error.Println(text);
    return cmdline::reported(Error(std::move(text)));
}

Error reportError(const Error& cause, std::string_view context) {
    Error error = wrap(cause, "{}: {}", context, cause);
    ui::Error.Println(error.message());
    return cmdline::reported(std::move(error));
}

Status requireProject(const App& app) {
    if (app.InProject) return {};
    return fail(reportError("not in a project directory"));
}

}  // namespace zun::cli
