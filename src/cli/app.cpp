#include "cli/app.hpp"

#include <vector>

#include "cli/builders.hpp"
#include "cmdline/runner.hpp"
#include "config/zunsconf.hpp"
#include "ui/style.hpp"

namespace zun::cli {

App& App::InitZunConfig() {
    config::InitZunConfig();
    return *this;
}

App& App::LoadZunConfig() {
    auto loaded = config::LoadZunConfig();
    if (loaded)
        ZUN = std::make_shared<config::ZunConf>(std::move(*loaded));
    else
        ui::Error.Printfln("error loading ZUN config: {}", loaded.error());
    return *this;
}

App& App::CheckInProject() {
    auto inProject = config::CheckInProject(*ZUN);
    InProject = inProject && *inProject;
    if (!inProject) NotInProject = inProject.error();
    return *this;
}

Result<config::OdooConfig> LoadProjectOdooConfig(const std::string& cwd) {
    auto conf = config::LoadOdooConfig(cwd);
    if (conf)
        for (const std::string& problem : conf->Problems) ui::Warning.Println(problem);
    return conf;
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
