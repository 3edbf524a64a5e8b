#include "project/incus_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/ranges.h>

#include "config/branches.hpp"
#include "config/settings.hpp"
#include "config/zunsconf.hpp"
#include "host/facts.hpp"
#include "host/files.hpp"
#include "odoo/sources.hpp"
#include "project/failure.hpp"

namespace zun::project {

incus::StateEvents StateEventsOf(const Progress& progress) {
    incus::StateEvents events;
    events.waiting = [progress](const std::string& name, std::string_view target) {
        progress(LineKind::Step, fmt::format("Waiting for instance {} to be {}", name, target));
    };
    events.forcing = [progress](const std::string& name, const Error& cause) {
        progress(LineKind::Warning, fmt::format("{} did not shut down cleanly ({}), forcing it", name, cause));
    };
    events.done = [progress](const std::string& name, std::string_view done) {
        progress(LineKind::SubStep, fmt::format("{} {}", name, done));
    };
    return events;
}

Status SetInstanceState(incus::Client& client, incus::Instance& instance, std::string_view action,
                        const Progress& progress, incus::Shutdown shutdown) {
    return instance.SetState(client, action, config::InstanceWaitTimeout(), StateEventsOf(progress), shutdown);
}

Error StateChangeError(const Error& error) { return contextError(error, "could not set instance state"); }

Result<std::string> DatabaseServerName(const config::ZunConf& conf) {
    if (auto valid = incus::CheckInstanceName(conf.Database.Host, "database.host in zun.yaml"); !valid) {
        return fail(valid.error());
    }
    return conf.Database.Host;
}

Result<std::string> StateWord(incus::Client& client, const incus::Instance& instance) {
    auto word = instance.GetState(client);
    if (!word) return fail(contextError(word.error(), "could not read the state of " + instance.Name));
    return word;
}

Status Mounts(incus::Client& client, const incus::Instance& instance, const std::string& repo,
              const Progress& progress) {
    auto project = host::GetProject();
    auto zuns = config::LoadZunsConfig();
    if (!zuns) return fail(wrap(zuns.error(), "could not load project config {}", zuns.error()));
    const std::string& version = zuns->Odoo.Version;

    progress(LineKind::Info, "setting up mounts for instance " + instance.Name);

    const std::string checkout = repo + "/" + version;
    struct stat info {};
    if (::stat(checkout.c_str(), &info) != 0 && errno == ENOENT)
        return fail(
            errorf("repo version {} does not exist", version).withHint("please download the repo version " + version));

    struct Row {
        std::string device, source, path, failure;
    };
    std::vector<Row> plan = {
        {"addons", project.cwd + "/addons", "/opt/odoo/addons", "could not set mount addons"},
        {"conf", project.cwd + "/conf", "/opt/odoo/conf", "could not set mount conf"},
        {"data", project.cwd + "/data", "/opt/odoo/data", "could not set mount data"},
    };
    // A version may lack a checkout its projects do not run from (enterprise
    // for a community project): that one is not mounted.
    const std::vector<std::string> lacking = odoo::LackingCheckouts(repo, version, zuns->Odoo.Edition);
    if (!lacking.empty()) {
        const std::string names = fmt::format("{}", fmt::join(lacking, ", "));
        return fail(errorf("repo version {} lacks the {} checkout", version, names)
                        .withHint("please fetch it with zun repo clone --version " + version));
    }
    bool worktrees = false;
    for (const auto& name : config::GetVersionRepos(version)) {
        if (!host::Exists(checkout + "/" + name)) continue;
        plan.push_back({name, checkout + "/" + name, "/opt/odoo/" + name, "could not set mount " + name});
        worktrees = worktrees || odoo::IsWorktreeOfStore(repo, checkout + "/" + name);
    }
    // A worktree's .git file names its store by the host path: the store is
    // mounted at that same path, so git and the branch reader work inside.
    if (worktrees) {
        const std::string store = std::filesystem::weakly_canonical(odoo::StoreRoot(repo)).string();
        plan.push_back({"sources", store, store, "could not set mount sources"});
    }
    for (const auto& row : plan) {
        if (auto mounted = instance.Mount(client, instance.Name, row.device, row.source, row.path); !mounted) {
            // The row's own phrase replaces the generic "could not set mount".
            const Error& cause = mounted.error().cause() ? *mounted.error().cause() : mounted.error();
            return fail(contextError(cause, row.failure));
        }
    }
    return {};
}

Status Idmap(incus::Client& client, const incus::Instance& instance, const Progress& progress) {
    progress(LineKind::Info, "setting idmap for instance " + instance.Name);
    // The same host number maps user and group; inside, the Odoo account is 1001.
    std::string idmap = fmt::format("both {} 1001", ::getuid());
    if (auto set = instance.SetIdmap(client, idmap); !set)
        return fail(contextError(set.error(), "could not set idmap for instance " + instance.Name));
    return {};
}

}  // namespace zun::project
