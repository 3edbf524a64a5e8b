// `project snapshot`: take, list, restore and delete snapshots of the
// project's database and data directory.

#include <chrono>

#include <nlohmann/json.hpp>

#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/report.hpp"
#include "config/odooconf.hpp"
#include "config/zunsconf.hpp"
#include "database/database.hpp"
#include "host/facts.hpp"
#include "host/text.hpp"
#include "project/database_project.hpp"
#include "snapshot/names.hpp"
#include "snapshot/snapshot.hpp"
#include "ui/confirm.hpp"
#include "ui/style.hpp"

namespace zun::cli {

using project::DatabaseProject;

namespace {

// The project in the working directory, with the database target of its
// conf/odoo.conf.
Result<snapshot::Project> currentProject(const App& app) {
    auto context = ResolveContext(app, Needs::Database);
    if (!context) return fail(context.error());
    return DatabaseProject<snapshot::Project>(*context);
}

Completion snapshotNames(const Invocation& inv) {
    Completion completion{.noFileCompletion = true};
    if (!inv.args.empty()) return completion;
    if (auto found = snapshot::List(host::GetProject().cwd)) {
        for (const auto& manifest : *found) completion.candidates.push_back(manifest.Name);
    }
    return completion;
}

Status takeSnapshot(const App& app, const Invocation& inv) {
    const std::string name = inv.args.empty() ? snapshot::TimeName(std::chrono::system_clock::now()) : inv.args.front();
    if (auto valid = snapshot::CheckName(name); !valid) return fail(valid.error());
    auto project = currentProject(app);
    if (!project) return fail(project.error());
    ui::Step.Println("taking snapshot " + name);
    auto taken = snapshot::Take(*project, name);
    if (!taken) return fail(oneLineError(taken.error(), "could not take snapshot " + name));
    ui::Success.PrintFormatted("snapshot {} taken: database {}, {} files", name,
                               host::HumanSize(static_cast<std::uint64_t>(taken->DatabaseSize)), taken->FileCount);
    return {};
}

Status listSnapshots(const App&, Context& context, const Invocation& inv) {
    auto found = snapshot::List(context.dir.cwd);
    if (!found) return fail(oneLineError(found.error(), "could not list snapshots"));
    if (inv.getBool("json")) {
        auto rows = nlohmann::ordered_json::array();
        for (const auto& m : *found) {
            rows.push_back({{"name", m.Name},
                            {"time", m.Time},
                            {"database", m.Database},
                            {"database_size", m.DatabaseSize},
                            {"file_count", m.FileCount},
                            {"odoo_version", m.OdooVersion}});
        }
        fmt::print("{}\n", rows.dump(2));
        return {};
    }
    if (found->empty()) {
        ui::Info.Println("no snapshots; take one with zun project snapshot take");
        return {};
    }
    std::size_t width = 4;
    for (const auto& m : *found) width = std::max(width, m.Name.size());
    fmt::print("{:<{}}  {:<20}  {:>10}  {:>8}  {}\n", "NAME", width, "TIME", "DATABASE", "FILES", "ODOO");
    for (const auto& m : *found) {
        fmt::print("{:<{}}  {:<20}  {:>10}  {:>8}  {}\n", m.Name, width, m.Time,
                   host::HumanSize(static_cast<std::uint64_t>(m.DatabaseSize)), m.FileCount,
                   m.OdooVersion.empty() ? "-" : m.OdooVersion);
    }
    return {};
}

Status restoreSnapshot(const App& app, const Invocation& inv) {
    const std::string& name = inv.args.front();
    if (auto valid = snapshot::CheckName(name); !valid) return fail(valid.error());
    auto project = currentProject(app);
    if (!project) return fail(project.error());
    if (!inv.getBool("yes")) {
        if (!canShowForm()) {
            return fail(Error("cannot ask for confirmation: standard input is not a terminal (give --yes)"));
        }
        if (!ui::AreYouSure("replace the project's database and data files with snapshot " + name)) {
            ui::Warning.Println("restore of snapshot " + name + " cancelled");
            return {};
        }
    }
    ui::Step.Println("restoring snapshot " + name);
    auto restored = snapshot::Restore(*project, name);
    if (!restored) return fail(oneLineError(restored.error(), "could not restore snapshot " + name));
    ui::Success.PrintFormatted("snapshot {} restored (taken {})", name, restored->Time);
    return {};
}

Status deleteSnapshot(const App& app, const Invocation& inv) {
    const std::string& name = inv.args.front();
    if (auto valid = snapshot::CheckName(name); !valid) return fail(valid.error());
    auto project = currentProject(app);
    if (!project) return fail(project.error());
    if (auto deleted = snapshot::Delete(*project, name); !deleted) {
        return fail(oneLineError(deleted.error(), "could not delete snapshot " + name));
    }
    ui::Success.Println("snapshot " + name + " deleted");
    return {};
}

}  // namespace

void printSnapshotsLeft(const std::string& projectDir) {
    auto found = snapshot::List(projectDir);
    if (!found || found->empty()) return;
    ui::Info.PrintFormatted(
        "the project keeps {} snapshot(s) with their databases; remove each with "
        "zun project snapshot delete NAME (zun project snapshot list names them)",
        found->size());
}

Command projectSnapshotCmd(App& app) {
    Command group{
        .Use = "snapshot",
        .Short = "Save and bring back the project's database and files",
        .Long =
            "Save the project's database and data directory in seconds and bring them back later.\n"
            "The database is copied on the database server and the data files are cloned or\n"
            "linked inside the project directory (.zun/snapshots).",
    };
    group.add(Command{
        .Use = "take [NAME]",
        .Short = "Take a snapshot of the project's database and data files",
        .Long = "Take a snapshot of the project's database and data files. Without a name the snapshot is\n"
                "named by the current UTC time (2026-12-16T16-05-12). Names use letters, digits, '.', '_'\n"
                "and '-', start with a letter or digit, and have at most 40 characters.\n"
                "Sessions on the project's database are ended for a moment; Odoo reconnects by itself.",
        .Args = maximumNArgs(1),
        .Run = [&app](const Invocation& inv) { return takeSnapshot(app, inv); },
        .Complete = [](const Invocation&, const std::string&) { return Completion{.noFileCompletion = true}; },
    });
    group.add(Command{
        .Use = "list",
        .Aliases = {"ls"},
        .Short = "List the project's snapshots",
        .Long = "List the project's complete snapshots, oldest first: name, time (UTC), database size,\n"
                "number of data files and Odoo version.",
        .Args = exactArgs(0),
        .Flags = {boolFlag("json", 0, false, "Print the snapshots as a JSON array")},
        .Run = inContext(app, Needs::Project, listSnapshots),
    });
    group.add(Command{
        .Use = "restore NAME",
        .Short = "Bring the project's database and data files back to a snapshot",
        .Long = "Replace the project's database and data directory with the ones of snapshot NAME. The\n"
                "snapshot stays. Asks twice for confirmation unless --yes is given. An interrupted restore\n"
                "is finished by the next snapshot command.",
        .Args = exactArgs(1),
        .Flags = {boolFlag("yes", 'y', false, "Restore without asking for confirmation")},
        .Run = [&app](const Invocation& inv) { return restoreSnapshot(app, inv); },
        .Complete = [](const Invocation& inv, const std::string&) { return snapshotNames(inv); },
    });
    group.add(Command{
        .Use = "delete NAME",
        .Aliases = {"rm"},
        .Short = "Delete a snapshot",
        .Long = "Delete snapshot NAME: its database on the database server and its files.",
        .Args = exactArgs(1),
        .Run = [&app](const Invocation& inv) { return deleteSnapshot(app, inv); },
        .Complete = [](const Invocation& inv, const std::string&) { return snapshotNames(inv); },
    });
    return group;
}

}  // namespace zun::cli
