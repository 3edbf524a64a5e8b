// `hosts`: publishes the project containers and the database server in the
// block between "#ZUNBEGIN" and "#ZUNEND" of /etc/hosts.

#include <cstdlib>
#include <optional>

#include "cli/builders.hpp"
#include "cli/printed.hpp"
#include "cli/report.hpp"
#include "config/zunconf.hpp"
#include "host/hostsfile.hpp"
#include "host/text.hpp"
#include "incus/instance.hpp"
#include "incus/list.hpp"
#include "odoo/discovery.hpp"
#include "project/incus_client.hpp"
#include "textfmt/textfmt.hpp"
#include "ui/style.hpp"

namespace zun::cli {

using project::DatabaseServerName;

namespace {

const std::filesystem::path kHostsPath = "/etc/hosts";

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
    if (sudoUser == nullptr || *sudoUser == '\0') return fail(Error("not allowed: this requires root access"));
    const config::ZunConf& conf = *app.zun;
    const std::string domain = domainFlag ? *domainFlag : conf.System.Domain;
    auto dbHost = DatabaseServerName(conf);
    if (!dbHost) return fail(dbHost.error());

    // Runs of zun against each other take turns; the lock goes with the process.
    auto lock = host::DirectoryLock::Acquire(kHostsPath.parent_path());
    if (!lock) return fail(contextError(lock.error(), "hosts file lock failed"));
    if (auto restored = host::RestoreInterruptedReplacement(kHostsPath); !restored) {
        return fail(contextError(restored.error(), "hosts file restore from its backup failed"));
    } else if (*restored) {
        ui::Warning.Println("restored /etc/hosts from the backup of an interrupted update");
    }

    auto old = host::ReadWholeFile(kHostsPath);
    if (!old) return fail(contextError(old.error(), "hosts file read failed"));
    auto lines = host::SplitHostsLines(*old);
    if (!lines) return fail(contextError(lines.error(), "hosts file read failed"));
    const host::HostsBlock block = host::FindHostsBlock(*lines);
    if (block.outOfOrder()) return fail(Error("host file out of order, edit /etc/hosts manually"));
    if (block.incomplete()) return fail(Error("host file markers incomplete, edit /etc/hosts manually"));

    // Without the user's project list the block would lose every project
    // line, so an unreadable configuration stops the update.
    auto userConf = config::LoadZunConfigUser(sudoUser);
    if (!userConf) return fail(contextError(userConf.error(), "load zun config failed"));
    auto projects = odoo::ListProjects(userConf->Dirs.Project);
    if (!projects) return fail(projects.error());
    incus::Client client = NewIncusClient(conf.Incus);
    auto instances = incus::ListInstances(client, {projects->begin(), projects->end()});
    if (!instances) return fail(contextError(instances.error(), "instances list failed"));
    std::vector<std::string> entries = projectEntries(*instances, *projects, domain);

    auto db = incus::GetInstance(client, *dbHost);
    if (!db) return fail(contextError(db.error(), "instance " + *dbHost + " not found"));
    entries.push_back(hostsEntry(db->IP4, *dbHost, domain));

    const std::string updated = host::ComposeHosts(*lines, block, entries);
    if (updated == *old) return {};
    if (auto written = host::ReplaceSystemFile(kHostsPath, updated, *old); !written) {
        return fail(contextError(written.error(), "error write /etc/hosts file failed"));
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
