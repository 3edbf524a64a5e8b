#include "cli/report.hpp"

namespace zun::cli {

Status requireProject(const App& app) {
    if (app.InProject) return {};
    return fail(app.NotInProject);
}

}  // namespace zun::cli
