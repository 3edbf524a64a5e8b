#include <filesystem>
#include <string>
#include <string_view>

#include "cli/builders.hpp"
#include "config/templates.hpp"
#include "config/zunconf.hpp"
#include "config/zunsconf.hpp"
#include "host/facts.hpp"
#include "host/files.hpp"
#include "odoo/editor.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

namespace fs = std::filesystem;

// Fails with "could not load zuns config: <cause>" as the loader words it.
Result<config::ZunsConf> projectFile() { return config::LoadZunsConfig(); }

// Replaces `dir`/`name` inside the project `project` with `document`; a
// creation failure and a write failure are told apart for the user.
Status writeDocument(const fs::path& project, const fs::path& dir, std::string_view name, const std::string& document) {
    auto written = host::WriteFileAtomic(dir / name, document, 0666, {.beneath = project});
    if (written) return {};
    const Error& cause = written.error();
    if (cause.message().starts_with("open ")) {
        return fail(wrap(cause, "could not create {}: {}", name, cause));
    }
    return fail(wrap(cause, "could not write {}: {}", name, cause));
}

struct EditorTarget {
    std::string cwd;
    std::vector<std::string> extraPaths;
    odoo::DebugAttach attach;
};

// The project's container as `zun hosts` names it.
std::string projectHostName(const App& app, const fs::path& dir) {
    return dir.filename().string() + "." + app.zun->System.Domain;
}

// The common first steps of the editor commands: the project's version, the
// working directory and the checkout paths, the progress line, and the
// refusal when the version has no odoo checkout.
Result<EditorTarget> editorTarget(const App& app, const Context& context, std::string_view progress) {
    auto zuns = projectFile();
    if (!zuns) return fail(zuns.error());
    EditorTarget target{
        context.dir.cwd,
        odoo::ExtraPaths(app.zun->Dirs.Repo, zuns->Odoo.Version),
        odoo::AttachTarget(context.dir.cwd, app.zun->Dirs.Repo, zuns->Odoo.Version,
                           projectHostName(app, context.dir.cwd)),
    };
    ui::Step.Println(progress);
    if (!host::Exists(target.extraPaths.front())) return fail(errorf("odoo version does not exist"));
    return target;
}

Status configVSCode(const App& app, Context& context, const Invocation&) {
    auto target = editorTarget(app, context, "creating project config .vscode");
    if (!target) return fail(target.error());
    const fs::path dir = fs::path(target->cwd) / ".vscode";
    // A failure here surfaces when the first file is written.
    if (!host::Exists(dir)) (void)config::MakeMissingDirs(dir, 0755);
    if (auto written = writeDocument(target->cwd, dir, "launch.json", odoo::VSCodeLaunchJSON(target->attach)); !written)
        return written;
    return writeDocument(target->cwd, dir, "settings.json", odoo::VSCodeSettingsJSON(target->extraPaths));
}

Status configZed(const App& app, Context& context, const Invocation&) {
    auto target = editorTarget(app, context, "creating project config .zed");
    if (!target) return fail(target.error());
    const fs::path dir = fs::path(target->cwd) / ".zed";
    if (!host::Exists(dir)) (void)config::MakeMissingDirs(dir, 0755);
    if (auto written = writeDocument(target->cwd, dir, "settings.json", odoo::ZedSettingsJSON(target->extraPaths));
        !written)
        return written;
    return writeDocument(target->cwd, dir, "debug.json", odoo::ZedDebugJSON(target->attach));
}

Status configRuff(const App& app, Context& context, const Invocation&) {
    const std::string& cwd = context.dir.cwd;
    ui::Step.Println("creating project config .ruff.toml");
    if (auto written = config::WriteRuffToml(app.EmbedFS, fs::path(cwd) / ".ruff.toml", cwd); !written) {
        return fail(wrap(written.error(), "error writing .ruff.toml {}", written.error()));
    }
    return {};
}

Status configCaddy(const App& app, Context& context, const Invocation&) {
    auto zuns = projectFile();
    if (!zuns) return fail(zuns.error());
    const fs::path dir(context.dir.cwd);
    const std::string fqdn = projectHostName(app, dir);
    ui::Step.Println("creating project Caddyfile");
    if (auto written = config::WriteCaddyConfig(app.EmbedFS, dir / "conf" / "Caddyfile", fqdn, zuns->Odoo.Version, dir);
        !written) {
        return fail(wrap(written.error(), "error writing Caddyfile {}", written.error()));
    }
    return {};
}

Status configAlloy(const App& app, Context& context, const Invocation&) {
    const std::string& cwd = context.dir.cwd;
    ui::Step.Println("creating project config.alloy");
    if (auto written = config::WriteConfigAlloy(app.EmbedFS, fs::path(cwd) / "conf" / "config.alloy", cwd); !written) {
        return fail(wrap(written.error(), "error writing Alloy configuration {}", written.error()));
    }
    return {};
}

}  // namespace

Command configVSCodeCmd(App& app) {
    return Command{
        .Use = "vscode",
        .Short = "Configure VSCode for Odoo development",
        .Long = "Configure VSCode for Odoo development by creating necessary launch and settings files.",
        .Run = inContext(app, Needs::Project, configVSCode),
    };
}

Command configZedCmd(App& app) {
    return Command{
        .Use = "zed",
        .Short = "Configure Zed for Odoo development",
        .Long = "Configure Zed for Odoo development by creating necessary launch and settings files.",
        .Run = inContext(app, Needs::Project, configZed),
    };
}

Command configRuffCmd(App& app) {
    return Command{
        .Use = "ruff",
        .Short = "Configure Ruff for Odoo development",
        .Long = "Configure Ruff for Odoo development by creating a .ruff.toml file.",
        .Run = inContext(app, Needs::Project, configRuff),
    };
}

Command configCaddyCmd(App& app) {
    return Command{
        .Use = "caddy",
        .Short = "Configure Caddy for Odoo development",
        .Long = "Configure Caddy for Odoo development by creating a Caddyfile.",
        .Run = inContext(app, Needs::Project, configCaddy),
    };
}

Command configAlloyCmd(App& app) {
    return Command{
        .Use = "alloy",
        .Short = "Configure Alloy for Odoo development",
        .Long = "Configure Alloy for Odoo development by creating an alloy.json file.",
        .Run = inContext(app, Needs::Project, configAlloy),
    };
}

}  // namespace zun::cli
