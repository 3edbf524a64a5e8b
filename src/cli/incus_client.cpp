#include "cli/incus_client.hpp"

#include "cli/report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/ranges.h>

#include "config/branches.hpp"
#include "config/settings.hpp"
#include "config/zunsconf.hpp"
#include "host/facts.hpp"
#include "host/files.hpp"
#include "odoo/sources.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

// A path as written in zun.yaml, with a leading "~/" meaning the home directory.
std::string expandHome(const std::string& path) {
    if (path.rfind("~/", 0) != 0) return path;
    const char* home = std::getenv("HOME");
    return home == nullptr ? path : std::string(home) + path.substr(1);
}

// The incus client's own certificate file when it exists, else "".
std::string incusClientFile(const char* name) {
    auto dir = host::CurrentUserConfigDir();
    if (!dir) return {};
    std::string path = *dir + "/incus/" + name;
    return ::access(path.c_str(), F_OK) == 0 ? path : std::string();
}

}  // namespace

incus::Settings IncusSettings(const config::ZunIncus& incus) {
    incus::Settings settings;
    settings.type = incus.Type;
    settings.socket = incus.Socket;
    settings.url = incus.URL;
    if (!settings.url.starts_with("https:")) return settings;
    settings.tls.pinned_file = expandHome(incus.ServerCert);
    settings.tls.client_cert_file =
        incus.ClientCert.empty() ? incusClientFile("client.crt") : expandHome(incus.ClientCert);
    settings.tls.client_key_file =
        incus.ClientKey.empty() ? incusClientFile("client.key") : expandHome(incus.ClientKey);
    return settings;
}

incus::Client NewIncusClient(const config::ZunIncus& incus) {
    incus::Client client(IncusSettings(incus));
    if (client.UnsupportedType()) {
        std::fputs("Unsupported incus type\n", stdout);
        std::fflush(stdout);
    }
    return client;
}

void PrintTransportFailure(const Error& error) {
    if (auto line = incus::TransportFailureLine(error)) fmt::print(stderr, "{}\n", *line);
}

incus::StateEvents PrintedStateEvents() {
    incus::StateEvents events;
    events.waiting = [](const std::string& name, std::string_view target) {
        ui::Step.Println(fmt::format("Waiting for instance {} to be {}", name, target));
    };
    events.forcing = [](const std::string& name, const Error& cause) {
        ui::Warning.Println(fmt::format("{} did not shut down cleanly ({}), forcing it", name, cause));
    };
    events.done = [](const std::string& name, std::string_view done) {
        ui::SubStep.Println(fmt::format("{} {}", name, done));
    };
    return events;
}

Status SetInstanceState(incus::Client& client, incus::Instance& instance, std::string_view action,
                        incus::Shutdown shutdown) {
    return instance.SetState(client, action, config::InstanceWaitTimeout(), PrintedStateEvents(), shutdown);
}

Error ReportSetStateError(const Error& error) {
    PrintTransportFailure(error);
    ui::Error.Println(fmt::format("could not set instance state: {}", error));
    return wrap(error, "could not set instance state {}", error);
}

Error SetStateFailed(const Error& error) {
    (void)ReportSetStateError(error);
    return shownFailure();
}

Result<std::string> DatabaseServerName(const config::ZunConf& conf) {
    if (auto valid = incus::CheckInstanceName(conf.Database.Host, "database.host in zun.yaml"); !valid) {
        return fail(valid.error());
    }
    return conf.Database.Host;
}

Result<std::string> ProjectInstanceName() {
    std::string name = host::GetProject().name;
    if (auto valid = incus::CheckInstanceName(name, "the project directory name"); !valid) return fail(valid.error());
    return name;
}

std::string InstanceStateWord(incus::Client& client, const incus::Instance& instance) {
    auto word = instance.GetState(client);
    if (!word) {
        fmt::print(stderr, "error unmarshalling json {}\n", word.error());
        return {};
    }
    return *word;
}

Status Mounts(incus::Client& client, const incus::Instance& instance, const std::string& repo) {
    auto project = host::GetProject();
    auto zuns = config::LoadZunsConfig();
    if (!zuns) return fail(wrap(zuns.error(), "could not load project config {}", zuns.error()));
    const std::string& version = zuns->Odoo.Version;

    ui::Info.Println("setting up mounts for instance " + instance.Name);

    const std::string checkout = repo + "/" + version;
    struct stat info {};
    if (::stat(checkout.c_str(), &info) != 0 && errno == ENOENT) {
        ui::Error.Println("repo version " + version + " does not exist");
        ui::Error.Println("please download the repo version " + version);
        return fail(errorf("repo version {} does not exist", version));
    }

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
        ui::Error.Println(fmt::format("repo version {} lacks the {} checkout", version, names));
        ui::Error.Println(fmt::format("please fetch it with zun repo clone --version {}", version));
        return fail(errorf("repo version {} lacks the {} checkout", version, names));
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
            PrintTransportFailure(mounted.error());
            ui::Error.Println(mounted.error().message());
            ui::Error.Println(fmt::format("{}: {}", row.failure, mounted.error()));
            return mounted;
        }
    }
    return {};
}

Status Idmap(incus::Client& client, const incus::Instance& instance) {
    ui::Info.Println("setting idmap for instance " + instance.Name);
    // The same host number maps user and group; inside, the Odoo account is 1001.
    std::string idmap = fmt::format("both {} 1001", ::getuid());
    if (auto set = instance.SetIdmap(client, idmap); !set) {
        PrintTransportFailure(set.error());
        ui::Error.Println(fmt::format("could not set idmap for instance {}: {}", instance.Name, set.error()));
        return fail(wrap(set.error(), "could not set idmap for instance {}: {}", instance.Name, set.error()));
    }
    return {};
}

}  // namespace zun::cli
