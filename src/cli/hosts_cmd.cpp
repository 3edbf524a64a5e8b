// `hosts`: publishes the project containers and the database server in the
// block between "#ZUNBEGIN" and "#ZUNEND" of /etc/hosts.

#include <cstdlib>
#include <optional>

#include "cli/builders.hpp"
#include "cli/incus_client.hpp"
#include "cli/report.hpp"
#include "config/zunconf.hpp"
#include "host/hostsfile.hpp"
#include "host/text.hpp"
#include "incus/instance.hpp"
#include "incus/list.hpp"
#include "odoo/discovery.hpp"
#include "textfmt/textfmt.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

const std::filesystem::path kHostsPath = "/etc/hosts";

// Shows `text` in `style` and makes the run fail without printing it again.
Status stop(const ui::Style& style, const std::string& text) {
    style.Println(text);
    return fail(shownFailure());
}

std::string hostsEntry(std::string_view address, std::string_view name, std::string_view domain) {
    return textfmt::RightLen(address, " ", 16) + " " + std::string(name) + "." + std::string(domain);
}

// One line per project container, in the daemon's order.
std::vector<std::string> projectEntries(const std::vector<incus::Instance>& instances,
                                        const std::vector<std::string>& projects, std::string_view domain) {
    std::vector<std::string> entries;
    for (const auto& instance : instances) {
        if (host::ExistsIn(projects, instance.Name)) entries.push_back(hostsEntry(instance.IP4, instance.Name, domain));
    }
    return entries;
}

// `domain`: the --domain flag when given, else zun.yaml's system.domain, for
// the projects and the database server alike.
Status updateHosts(const App& app, std::optional<std::string> domainFlag) {
    const char* sudoUser = std::getenv("SUDO_USER");
    if (sudoUser == nullptr || *sudoUser == '\0') return stop(ui::Error, "not allowed: this requires root access");
    const config::ZunConf& conf = *app.ZUN;
    const std::string domain = domainFlag ? *domainFlag : conf.System.Domain;
    auto dbHost = DatabaseServerName(conf);
    if (!dbHost) return stop(ui::Error, dbHost.error().message());

    // Runs of zun against each other take turns; the lock goes with the process.
    auto lock = host::DirectoryLock::Acquire(kHostsPath.parent_path());
    if (!lock) return stop(ui::Error, fmt::format("hosts file lock failed: {}", lock.error()));
    if (auto restored = host::RestoreInterruptedReplacement(kHostsPath); !restored) {
        return stop(ui::Error, fmt::format("hosts file restore from its backup failed: {}", restored.error()));
    } else if (*restored) {
        ui::Warning.Println("restored /etc/hosts from the backup of an interrupted update");
    }

    auto old = host::ReadWholeFile(kHostsPath);
    if (!old) return stop(ui::Error, fmt::format("hosts file read failed: {}", old.error()));
    auto lines = host::SplitHostsLines(*old);
    if (!lines) return stop(ui::Error, fmt::format("hosts file read failed: {}", lines.error()));
    const host::HostsBlock block = host::FindHostsBlock(*lines);
    if (block.outOfOrder()) return stop(ui::Warning, "host file out of order, edit /etc/hosts manually");
    if (block.incomplete()) return stop(ui::Error, "host file markers incomplete, edit /etc/hosts manually");

    // Without the user's project list the block would lose every project
    // line, so an unreadable configuration stops the update.
    auto userConf = config::LoadZunConfigUser(sudoUser);
    if (!userConf) return stop(ui::Error, fmt::format("load zun config failed: {}", userConf.error()));
    auto projects = odoo::ListProjects(userConf->Dirs.Project);
    if (!projects) return stop(ui::Error, projects.error().message());
    incus::Client client = NewIncusClient(conf.Incus);
    auto instances = incus::ListInstances(client, {projects->begin(), projects->end()});
    if (!instances) return stop(ui::Error, fmt::format("instances list failed: {}", instances.error()));
    std::vector<std::string> entries = projectEntries(*instances, *projects, domain);

    auto db = incus::GetInstance(client, *dbHost);
    if (!db) {
        PrintTransportFailure(db.error());
        return stop(ui::Error, fmt::format("instance {} not found: {}", *dbHost, db.error()));
    }
    entries.push_back(hostsEntry(db->IP4, *dbHost, domain));

    const std::string updated = host::ComposeHosts(*lines, block, entries);
    if (updated == *old) return {};
    if (auto written = host::ReplaceSystemFile(kHostsPath, updated, *old); !written) {
        return stop(ui::Error, fmt::format("error write /etc/hosts file failed: {}", written.error()));
    }
    return {};
}

}  // namespace

Command hostsCmd(App& app) {
    return Command{
        .Use = "hosts",
        .Short = "Update /etc/hosts for Odoo projects",
        .Long = "Update the /etc/hosts file to include Odoo project domains.",
        .GroupID = "config",
        .Flags = {stringFlag("domain", 'd', "local", "Domain to use for Odoo projects (default: local)")},
        .Run = [&app](const Invocation& inv) -> Status {
            std::optional<std::string> domain;
            // An empty --domain is no domain given.
            if (inv.changed("domain") && !inv.getString("domain").empty()) domain = inv.getString("domain");
            return updateHosts(app, domain);
        },
    };
}

}  // namespace zun::cli
