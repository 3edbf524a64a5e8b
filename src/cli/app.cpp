#include "cli/app.hpp"

#include <vector>

#include "cli/builders.hpp"
#include "cmdline/runner.hpp"
#include "config/zunsconf.hpp"
#include "project/context.hpp"
#include "ui/style.hpp"

namespace zun::cli {

App& App::InitZunConfig() {
    config::InitZunConfig();
    return *this;
}

App& App::LoadZunConfig() {
    auto loaded = config::LoadZunConfig();
    if (loaded)
        zun = std::make_shared<config::ZunConf>(std::move(*loaded));
    else
        ui::Error.PrintFormatted("error loading ZUN config: {}", loaded.error());
    return *this;
}

App& App::CheckInProject() {
    auto inProject = config::CheckInProject(*zun);
    InProject = inProject && *inProject;
    if (!inProject) NotInProject = inProject.error();
    return *this;
}

Result<Context> ResolveContext(const App& app, Needs needs) {
    auto context = project::Resolve(*app.zun, {app.InProject, app.NotInProject}, needs);
    if (!context) return context;
    for (const std::string& problem : context->odoo.Problems) ui::Warning.Println(problem);
    if (context->daemon && context->daemon->UnsupportedType()) ui::Warning.Println("Unsupported incus type");
    return context;
}

Handler inContext(const App& app, Needs needs, ContextAction action) {
    return [&app, needs, action = std::move(action)](const Invocation& inv) -> Status {
        auto context = ResolveContext(app, needs);
        if (!context) return fail(context.error());
        return action(app, *context, inv);
    };
}

int run(int argc, char** argv) {
    App app;
    app.Version = Version();
    app.InitZunConfig().LoadZunConfig().CheckInProject();

    Command root = buildTree(app);
    cmdline::addStandardCommands(root, app.Version);
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    return cmdline::execute(root, words);
}

}  // namespace zun::cli
