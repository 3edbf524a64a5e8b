#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/discovery.hpp"
#include "cli/project.hpp"
#include "config/odooconf.hpp"
#include "config/settings.hpp"
#include "config/templates.hpp"
#include "config/zunconf.hpp"
#include "config/zunsconf.hpp"
#include "host/files.hpp"
#include "host/text.hpp"
#include "ui/form.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace fs = std::filesystem;

std::optional<std::string> checkProjectDir(const std::vector<std::string>& projects, const std::string& dir,
                                           const std::string& serverName) {
    if (host::ExistsIn(projects, dir)) return fmt::format("project {} already exists", host::Printable(dir));
    if (dir.empty()) return std::string("project name is required");
    // The directory's name becomes the container's: a project named like
    // the database server would stop, reset or destroy the shared server.
    if (dir == serverName) {
        return fmt::format("{} is the name of the database server (database.host in zun.yaml): choose another",
                           host::Quote(dir));
    }
    if (dir.find('/') != std::string::npos || dir == "." || dir == "..") {
        return fmt::format("project directory {} must be a single directory name", host::Quote(dir));
    }
    if (host::IsBuildDirName(dir)) return fmt::format("project directory {} is a reserved name", host::Quote(dir));
    return std::nullopt;
}

namespace {

config::OdooConfig initialOdooConfig() {
    config::OdooConfig odooConf;
    odooConf.SetAdminPassword(config::InitialMasterPassword())
        .SetDBMaxConn(32)
        .SetDBSslmode("disable")
        .SetLogFile("/dev/stderr")
        .SetLogLevel("debug")
        .SetLogHandler("odoo.tools.convert:DEBUG")
        .SetWorkers(2)
        .SetMaxCronThreads(2)
        .SetLimitTimeCPU(600)
        .SetLimitTimeReal(1200)
        .SetLimitMemorySoft(2147483648ULL)
        .SetLimitMemoryHard(2684354560ULL)
        .SetLimitRequest(65536);
    odooConf.WithoutDemo = "true";
    odooConf.Reportgz = "false";
    odooConf.ServerWideModules = "base,web";
    odooConf.DBTemplate = "template_odoo";
    odooConf.ListDB = false;
    odooConf.ProxyMode = true;
    return odooConf;
}

// Everything that can refuse the answers, before anything is created.
Status checkSetupAnswers(const App& app, const std::string& projectDir, const fs::path& project,
                         const std::string& edition, const config::OdooConfig& odooConf) {
    const config::ZunConf& zun = *app.zun;
    if (auto refused = checkProjectDir({}, projectDir, zun.Database.Host)) return fail(Error(*refused));
    struct stat st;
    if (::lstat(project.c_str(), &st) == 0) {
        return fail(errorf("project {} already exists", host::Printable(projectDir)));
    }
    if (auto rendered = odooConf.Render(projectDir, edition, zun, app.EmbedFS); !rendered) {
        return fail(wrap(rendered.error(), "error writing odoo.conf: {}", rendered.error()));
    }
    if (auto valid = config::CheckSiteName(projectDir + "." + zun.System.Domain); !valid) {
        Error cause = wrap(valid.error(), "error excuting Caddyfile template {}", valid.error());
        return fail(wrap(cause, "error writing Caddyfile {}", cause));
    }
    return {};
}

// Fills the empty directory `root` with the project's directories and files.
Status buildProject(const App& app, const fs::path& root, const std::string& projectName, const std::string& projectDir,
                    const std::string& edition, const std::string& version, const config::OdooConfig& odooConf) {
    const config::ZunConf& zun = *app.zun;
    const fs::path conf = root / "conf";

    ui::Step.Println("creating project subdirectories");
    for (const char* sub : {"addons", "conf", "data"}) {
        if (auto made = config::MakeMissingDirs(root / sub, 0755); !made) {
            return fail(wrap(made.error(), "cannot create project subdirectory {} {}", sub, made.error()));
        }
    }

    ui::Step.Println("creating project odoo.conf");
    if (auto written = odooConf.Write(projectDir, conf, edition, zun, app.EmbedFS); !written) {
        return fail(wrap(written.error(), "error writing odoo.conf: {}", written.error()));
    }

    ui::Step.Println("creating project zuns.yaml");
    config::ZunsConf zuns;
    zuns.Project.Name = projectName;
    zuns.Odoo.Edition = edition;
    zuns.Odoo.Version = version;
    zuns.Backup = zun.Backup;
    if (auto written = zuns.Write(conf / "zuns.yaml"); !written) return fail(written.error());

    const std::string fqdn = projectDir + "." + zun.System.Domain;
    ui::Step.Println("creating project Caddyfile");
    if (auto written = config::WriteCaddyConfig(app.EmbedFS, conf / "Caddyfile", fqdn, version, root); !written) {
        return fail(wrap(written.error(), "error writing Caddyfile {}", written.error()));
    }
    ui::Step.Println("creating project config.alloy");
    if (auto written = config::WriteConfigAlloy(app.EmbedFS, conf / "config.alloy", root); !written) {
        return fail(wrap(written.error(), "error writing Alloy configuration {}", written.error()));
    }
    return {};
}

}  // namespace

Status projectSetup(const App& app, const std::string& projectName, const std::string& projectDir,
                    const std::string& edition, const std::string& version) {
    const fs::path project = (fs::path(app.zun->Dirs.Project) / projectDir).lexically_normal();
    const config::OdooConfig odooConf = initialOdooConfig();
    if (auto checked = checkSetupAnswers(app, projectDir, project, edition, odooConf); !checked) return checked;

    ui::Step.Println("creating project directory " + host::Printable(project.string()));
    if (auto made = config::MakeMissingDirs(project.parent_path(), 0755); !made) {
        return fail(wrap(made.error(), "cannot create project directory {}", made.error()));
    }
    auto built = host::MakeBuildDir(project);
    if (!built) return fail(wrap(built.error(), "cannot create project directory {}", built.error()));

    Status status = buildProject(app, *built, projectName, projectDir, edition, version, odooConf);
    if (status) {
        if (auto moved = host::MoveIntoPlace(*built, project, 0755); !moved) {
            status = fail(wrap(moved.error(), "cannot create project directory {}", moved.error()));
        }
    }
    if (!status) {
        (void)host::RemoveTree(*built);
        return status;
    }
    ui::Step.PrintFormatted("project {} in {} init complete", host::Printable(projectName),
                            host::Printable(projectDir));
    return {};
}

namespace {

struct InitAnswers {
    std::string name, dir, edition, version;
    bool create = false;
};

// Checks the answers given as flags the way the form checks typed ones.
Status checkGivenAnswers(const Invocation& inv, const std::vector<std::string>& projects,
                         const std::vector<std::string>& versions, const std::string& serverName,
                         InitAnswers& answers) {
    if (inv.changed("dir")) {
        answers.dir = inv.getString("dir");
        if (auto refused = checkProjectDir(projects, answers.dir, serverName)) return fail(Error(*refused));
    }
    if (inv.changed("edition")) {
        answers.edition = inv.getString("edition");
        if (answers.edition != "enterprise" && answers.edition != "community") {
            return fail(errorf("invalid edition {}: choose enterprise or community", host::Quote(answers.edition)));
        }
    }
    if (inv.changed("version")) {
        answers.version = inv.getString("version");
        if (!host::ExistsIn(versions, answers.version)) {
            return fail(errorf("no checkout of Odoo branch {} (present: {}); clone it with zun repo clone",
                               host::Quote(answers.version), listWords(versions)));
        }
    }
    if (inv.changed("name")) answers.name = inv.getString("name");
    if (inv.changed("yes")) answers.create = inv.getBool("yes");
    return {};
}

Status projectInit(App& app, const Invocation& inv) {
    const std::vector<std::string> projects = GetCurrentOdooProjects(app);
    const std::vector<std::string> versions = GetCurrentOdooRepos(app);

    InitAnswers answers;
    const std::string& serverName = app.zun->Database.Host;
    if (auto given = checkGivenAnswers(inv, projects, versions, serverName, answers); !given) return given;

    std::vector<ui::Field> fields;
    std::vector<std::string> open;
    if (!inv.changed("name")) {
        fields.push_back(ui::Input{.title = "Project Name", .value = &answers.name});
        open.push_back("name");
    }
    if (!inv.changed("dir")) {
        fields.push_back(ui::Input{
            .title = "Project Directory",
            .value = &answers.dir,
            .validate = [&projects, &serverName](
                            const std::string& value) { return checkProjectDir(projects, value, serverName); },
        });
        open.push_back("dir");
    }
    if (!inv.changed("edition")) {
        fields.push_back(ui::SelectOf<std::string>("Odoo Edition", &answers.edition,
                                                   {{"Enterprise", "enterprise"}, {"Community", "community"}}));
        open.push_back("edition");
    }
    if (!inv.changed("version")) {
        fields.push_back(ui::SelectValues("Odoo Branch", &answers.version, versions));
        open.push_back("version");
    }
    if (!inv.changed("yes")) {
        fields.push_back(ui::Confirm{.title = "Create Project?", .value = &answers.create});
        open.push_back("yes");
    }

    if (!fields.empty()) {
        if (!canShowForm()) return fail(missingAnswers(open));
        if (auto asked = ui::RunForm(std::move(fields)); !asked) {
            return fail(wrap(asked.error(), "project init form error {}", asked.error()));
        }
    }
    if (!answers.create) return {};

    if (auto setup = projectSetup(app, answers.name, answers.dir, answers.edition, answers.version); !setup) {
        return fail(wrap(setup.error(), "project setup failed {}", setup.error()));
    }
    return {};
}

}  // namespace

Command projectInitCmd(App& app) {
    return Command{
        .Use = "init",
        .Short = "Initialize a new Odoo project",
        .Long = "Initialize a new Odoo project with the specified name, directory, edition, and version.",
        .Flags =
            {
                stringFlag("name", 0, "", "Project name (skips the question)"),
                stringFlag("dir", 0, "", "Project directory under the projects directory (skips the question)"),
                stringFlag("edition", 0, "", "Odoo edition: enterprise or community (skips the question)"),
                stringFlag("version", 0, "", "Odoo branch with a checkout, e.g. 18.0 (skips the question)"),
                boolFlag("yes", 'y', false, "Create the project without asking for confirmation"),
            },
        .Run = [&app](const Invocation& inv) { return projectInit(app, inv); },
    };
}

}  // namespace zun::cli
