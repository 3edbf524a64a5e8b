#pragma once

// The application context of one run and the program's entry point.
//
// `run` is the whole program: it computes the version, builds the App,
// creates zun.yaml on the first run, loads it, decides whether the working
// directory is a project directory, builds the command tree, parses the
// command line and runs one handler. A handler's error is printed there and
// only there (on standard error, exit status 1).

#include <memory>
#include <string>

#include "common/error.hpp"
#include "config/templates.hpp"
#include "config/zunconf.hpp"

namespace zun::cli {

struct App {
    std::string Name = "zun";
    std::string Usage = "Odoo Client Administration Tool";
    std::string Version;
    // The template files compiled into the program.
    config::EmbedFS EmbedFS;
    // The global configuration. Blank until loaded, never null after start-up;
    // stays blank when zun.yaml cannot be loaded: app.zun->Dirs.Project.
    std::shared_ptr<config::ZunConf> zun = std::make_shared<config::ZunConf>();
    // True when the working directory is a project directory; computed once
    // at start-up.
    bool InProject = false;
    // Why the working directory is not a project directory, for commands
    // that need one: "not in a project directory", or the working directory
    // that could not be read.
    Error NotInProject = Error("not in a project directory");

    // Start-up steps, chained: app.InitZunConfig().LoadZunConfig().CheckInProject().
    App& InitZunConfig();
    App& LoadZunConfig();
    App& CheckInProject();
};

// The build version string: "<yyyymmddHHMM>-<7-char commit>" from the
// commit the binary was built from, else the project version, else "unknown".
std::string Version();

int run(int argc, char** argv);

}  // namespace zun::cli
