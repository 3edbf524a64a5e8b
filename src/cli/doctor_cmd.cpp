// `doctor`: checks what the other commands rely on (the daemon, the ID map,
// the network, images, checkouts, SSH, /etc/hosts, the database server, disk
// space) and says, for each problem, the command that mends it.

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/ranges.h>

#include "cli/builders.hpp"
#include "cli/report.hpp"
#include "config/branches.hpp"
#include "config/json.hpp"
#include "config/zunconf.hpp"
#include "config/zunsconf.hpp"
#include "doctor/check.hpp"
#include "doctor/disk.hpp"
#include "doctor/hosts.hpp"
#include "doctor/subid.hpp"
#include "host/files.hpp"
#include "host/process.hpp"
#include "host/text.hpp"
#include "incus/instance.hpp"
#include "incus/list.hpp"
#include "incus/server.hpp"
#include "odoo/discovery.hpp"
#include "odoo/sources.hpp"
#include "project/context.hpp"
#include "project/database.hpp"
#include "project/incus_client.hpp"
#include "project/shell.hpp"
#include "project/ssh_setup.hpp"

namespace zun::cli {

using project::describeFailure;
using project::ShellCmdWithStreams;

namespace {

namespace fs = std::filesystem;
using doctor::Check;

const fs::path kHostsPath = "/etc/hosts";
const fs::path kSubUIDPath = "/etc/subuid";
const fs::path kSubGIDPath = "/etc/subgid";
constexpr const char* kDaemonDown = "not checked: the daemon is unreachable";

// A project found in the projects directory, with the version of its conf/zuns.yaml.
struct ProjectInfo {
    std::string name;
    std::optional<std::string> version;
    std::string problem;  // why the version is unknown
    std::string edition;
};

// The longest check name: the lines are printed as the checks end, so their
// columns are set before all names are known.
constexpr std::size_t kNameWidth = std::string_view("database-cpu").size();

// Shows the report as it is made, so that a slow check does not hold back
// the others: each line as soon as its check ends and, when standard error
// is a terminal, a live line naming what is being checked (cleared before
// every line and at the end). A JSON report is printed whole at the end.
class ReportProgress {
public:
    explicit ReportProgress(bool json)
        : json_(json), live_(::isatty(STDERR_FILENO) == 1), profile_(ui::DetectProfile(STDOUT_FILENO)) {}
    ~ReportProgress() { clearLive(); }
    ReportProgress(const ReportProgress&) = delete;
    ReportProgress& operator=(const ReportProgress&) = delete;

    void begin(std::string_view what) {
        step_ = what;
        drawLive();
    }

    void ended(const Check& check) {
        if (json_) return;
        clearLive();
        fmt::print(stdout, "{}\n", doctor::RenderLine(check, kNameWidth, profile_));
        std::fflush(stdout);
        drawLive();
    }

    void finish() {
        step_.clear();
        clearLive();
    }

private:
    void drawLive() {
        if (!live_ || step_.empty()) return;
        fmt::print(stderr, "\r\033[K  checking {}...", step_);
        std::fflush(stderr);
        drawn_ = true;
    }
    void clearLive() {
        if (!drawn_) return;
        fmt::print(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn_ = false;
    }

    bool json_;
    bool live_;
    ui::ColorProfile profile_;
    std::string step_;
    bool drawn_ = false;
};

// What the checks share: the configuration, the daemon when it answers, the projects.
struct Doctor {
    Doctor(const config::ZunConf& settings, ReportProgress& shown)
        : conf(settings), client(project::DaemonSettings(settings.Incus)), progress(shown) {}

    const config::ZunConf& conf;
    incus::Client client;
    ReportProgress& progress;
    bool daemonUp = false;
    std::vector<ProjectInfo> projects;
    std::optional<Error> projectsError;
    std::vector<Check> checks;

    void add(Check check) {
        progress.ended(check);
        checks.push_back(std::move(check));
    }

    // The default profile, asked on first use: the network and the disk
    // checks both read it.
    const Result<incus::DefaultProfile>& defaultProfile() {
        if (!profile) profile = incus::GetDefaultProfile(client);
        return *profile;
    }

    // The project containers with their state and address, listed on first
    // use: the ID map and the hosts checks both read them.
    const Result<std::vector<incus::Instance>>& projectInstances() {
        if (!instances) {
            std::set<std::string> names;
            for (const auto& project : projects) names.insert(project.name);
            instances = incus::ListInstances(client, names);
        }
        return *instances;
    }

private:
    std::optional<Result<incus::DefaultProfile>> profile;
    std::optional<Result<std::vector<incus::Instance>>> instances;
};

std::string daemonAddress(const config::ZunIncus& incus) {
    if (incus.Type == "unix") return "unix:" + incus.Socket;
    return host::RedactURL(incus.URL);
}

// --- the daemon

std::string unreachableFix(const config::ZunIncus& incus) {
    if (incus.Type != "unix") return "check incus.url in zun.yaml and that the server listens there";
    if (!host::Exists(incus.Socket)) return "sudo systemctl start incus (or set incus.socket in zun.yaml)";
    if (::access(incus.Socket.c_str(), R_OK | W_OK) != 0)
        return "sudo usermod -aG incus-admin $USER, then log in again";
    return "sudo systemctl restart incus";
}

void checkDaemon(Doctor& d) {
    const config::ZunIncus& settings = d.conf.Incus;
    const std::string where = daemonAddress(settings);
    if (d.client.UnsupportedType()) {
        d.add(doctor::Fail("daemon", fmt::format("unsupported incus type {}", host::Quote(settings.Type)),
                           "set incus.type in zun.yaml to unix or http"));
        return;
    }
    auto info = incus::GetServerInfo(d.client);
    if (!info) {
        d.add(doctor::Fail("daemon", fmt::format("cannot reach the daemon at {}: {}", where, info.error()),
                           unreachableFix(settings)));
        return;
    }
    if (info->auth != "trusted") {
        d.add(doctor::Fail("daemon", fmt::format("the daemon at {} does not trust this client", where),
                           "on the server: incus config trust add-certificate <your client.crt>"));
        return;
    }
    d.daemonUp = true;
    std::string detail = fmt::format("Incus {} reachable at {}", info->version.empty() ? "?" : info->version, where);
    if (info->clustered) detail += fmt::format(" (cluster member {})", info->serverName);
    d.add(doctor::Ok("daemon", detail));
}

// --- the ID map

// The ranges root may map, or why they cannot be read.
Result<std::vector<doctor::SubIDRange>> subIDs(const fs::path& path) {
    auto text = host::ReadRegularFile(path);
    if (!text) return fail(text.error());
    return doctor::ParseSubIDs(*text).ranges;
}

// The odoo account inside every project container: `instance create` maps
// the host user onto it (raw.idmap "both <uid> 1001").
constexpr std::uint64_t kContainerID = 1001;

// What the daemon itself says: the map it applied to a running project
// container made for this user. nullopt when there is none to ask.
struct DaemonMap {
    std::string instance;
    bool mapsID = false;
    bool idmapSet = false;  // raw.idmap names this user
};

std::optional<DaemonMap> daemonMap(Doctor& d, std::uint64_t id) {
    if (!d.daemonUp) return std::nullopt;
    const auto& instances = d.projectInstances();
    if (!instances) return std::nullopt;
    const std::string raw = fmt::format("both {} {}", id, kContainerID);
    for (const auto& instance : *instances) {
        if (instance.State != "RUNNING") continue;
        auto idmap = incus::GetInstanceIdmap(d.client, instance.Name);
        if (!idmap || idmap->current.empty()) continue;
        auto entries = doctor::ParseIdmapReport(idmap->current);
        if (!entries) continue;
        return DaemonMap{instance.Name, doctor::MapsHostID(*entries, id, kContainerID), idmap->raw == raw};
    }
    return std::nullopt;
}

void checkIdmap(Doctor& d) {
    // Instances map this one host number onto the odoo account, as user and as group.
    const auto id = static_cast<std::uint64_t>(::getuid());
    if (auto report = daemonMap(d, id)) {
        if (report->mapsID) {
            return d.add(doctor::Ok(
                "idmap", fmt::format("the daemon maps id {} onto {} in {}", id, kContainerID, report->instance)));
        }
        // raw.idmap takes effect at the next start; set for another user, it
        // is mended by creating the container again.
        return d.add(doctor::Fail(
            "idmap",
            fmt::format("the daemon does not map id {} in {}: files there are not yours", id, report->instance),
            report->idmapSet ? fmt::format("cd {}/{} && zun restart", d.conf.Dirs.Project, report->instance)
                             : fmt::format("cd {}/{} && zun instance destroy && zun instance create",
                                           d.conf.Dirs.Project, report->instance)));
    }
    if (d.conf.Incus.Type != "unix") {
        d.add(doctor::Skip("idmap", "the daemon is remote: the server's /etc/subuid and /etc/subgid decide"));
        return;
    }
    // The daemon runs as root, and an account may always map its own ID: root
    // needs no range of its own ID for containers to map it.
    if (id == 0) {
        return d.add(doctor::Ok("idmap", "id 0 is the daemon's own: it maps it without a range"));
    }
    const std::vector<std::string> root = {"root", "0"};
    std::vector<std::string> missing;
    std::vector<std::string> problems;
    for (const fs::path& path : {kSubUIDPath, kSubGIDPath}) {
        auto ranges = subIDs(path);
        if (!ranges) {
            problems.push_back(fmt::format("{}: {}", path.string(), ranges.error()));
            missing.push_back(path.string());
        } else if (!doctor::CoversID(*ranges, root, id)) {
            problems.push_back(fmt::format("{} has no root range holding {}", path.string(), id));
            missing.push_back(path.string());
        }
    }
    if (missing.empty()) {
        d.add(doctor::Ok("idmap", fmt::format("root may map id {} (/etc/subuid, /etc/subgid)", id)));
        return;
    }
    std::string files;
    for (const auto& file : missing) files += " " + file;
    d.add(doctor::Fail("idmap", fmt::format("containers cannot map your id: {}", fmt::join(problems, "; ")),
                       fmt::format("echo root:{}:1 | sudo tee -a{} && sudo systemctl restart incus", id, files)));
}

// --- the network of the default profile

void checkNetwork(Doctor& d) {
    if (!d.daemonUp) return d.add(doctor::Skip("network", kDaemonDown));
    const std::string createFix =
        "incus network create incusbr0 && incus profile device add default eth0 nic network=incusbr0 name=eth0";
    const auto& profile = d.defaultProfile();
    if (!profile) return d.add(doctor::Fail("network", fmt::format("default profile: {}", profile.error()), createFix));
    if (profile->network.empty()) {
        return d.add(
            doctor::Fail("network", "the default profile has no network device: containers get no address", createFix));
    }
    const std::string& name = profile->network;
    auto network = incus::GetNetwork(d.client, name);
    if (!network)
        return d.add(doctor::Fail("network", fmt::format("network {}: {}", name, network.error()), createFix));
    if (network->type != "bridge") {
        return d.add(doctor::Fail(
            "network", fmt::format("{} of the default profile is a {} network, not a bridge", name, network->type),
            createFix));
    }
    if (!network->managed) {
        return d.add(doctor::Ok("network", fmt::format("{} on the host bridge {} (addresses from its own DHCP)",
                                                       profile->nicDevice, name)));
    }
    if (network->ipv4Address.empty() || network->ipv4Address == "none") {
        return d.add(doctor::Fail("network", fmt::format("bridge {} has no IPv4 subnet", name),
                                  fmt::format("incus network set {} ipv4.address=auto", name)));
    }
    d.add(doctor::Ok("network", fmt::format("{} on bridge {} {}", profile->nicDevice, name, network->ipv4Address)));
}

// --- projects and their checkouts

void loadProjects(Doctor& d) {
    auto names = odoo::ListProjects(d.conf.Dirs.Project);
    if (!names) {
        d.projectsError = names.error();
        return;
    }
    for (const auto& name : *names) {
        ProjectInfo info{name, std::nullopt, "", ""};
        auto zuns = config::LoadZunsConfig(fs::path(d.conf.Dirs.Project) / name);
        if (zuns && !zuns->Odoo.Version.empty()) {
            info.version = zuns->Odoo.Version;
            info.edition = zuns->Odoo.Edition;
        } else {
            info.problem = zuns ? std::string("conf/zuns.yaml names no Odoo version") : zuns.error().message();
        }
        d.projects.push_back(std::move(info));
    }
}

std::string cloneFix(const std::string& version) {
    // Codes other than a major series (17.2) are saas branches, offered only with --subversion.
    const bool saas = !version.ends_with(".0");
    return fmt::format("zun repo clone --version {}{}", version, saas ? " --subversion" : "");
}

Check checkProject(const Doctor& d, const ProjectInfo& project) {
    if (!project.version) {
        return doctor::Fail("project", fmt::format("{}: {}", project.name, project.problem),
                            fmt::format("edit {}/{}/conf/zuns.yaml", d.conf.Dirs.Project, project.name));
    }
    const std::string& version = *project.version;
    const fs::path checkout = fs::path(d.conf.Dirs.Repo) / version;
    if (!host::Exists(checkout)) {
        return doctor::Fail(
            "project",
            fmt::format("{}: Odoo {} is not checked out ({} is missing)", project.name, version, checkout.string()),
            cloneFix(version));
    }
    // The checkouts the project's edition runs from are mounted into the
    // container; a missing one stops its creation.
    const std::vector<std::string> absent = odoo::LackingCheckouts(d.conf.Dirs.Repo, version, project.edition);
    if (!absent.empty()) {
        return doctor::Fail(
            "project",
            fmt::format("{}: the checkout of Odoo {} lacks {}", project.name, version, fmt::join(absent, ", ")),
            cloneFix(version));
    }
    return doctor::Ok("project",
                      fmt::format("{}: Odoo {} checked out in {}", project.name, version, checkout.string()));
}

void checkProjects(Doctor& d) {
    if (d.projectsError) {
        return d.add(doctor::Fail("project", fmt::format("cannot list the projects: {}", *d.projectsError),
                                  fmt::format("mkdir -p {}", d.conf.Dirs.Project)));
    }
    if (d.projects.empty()) {
        return d.add(doctor::Ok("project", fmt::format("no projects in {} yet", d.conf.Dirs.Project)));
    }
    for (const auto& project : d.projects) d.add(checkProject(d, project));
}

// --- images

void checkImages(Doctor& d) {
    // Each alias with what uses it, in name order.
    std::map<std::string, std::vector<std::string>> users;
    for (const auto& project : d.projects) {
        if (project.version) users[config::ImageName(*project.version)].push_back(project.name);
    }
    if (!d.conf.Database.Image.empty()) users[d.conf.Database.Image].push_back("the database server");
    if (users.empty()) return;
    if (!d.daemonUp) return d.add(doctor::Skip("image", kDaemonDown));
    for (const auto& [alias, usedBy] : users) {
        const std::string who = fmt::format("{}", fmt::join(usedBy, ", "));
        auto exists = incus::ImageAliasExists(d.client, alias);
        if (!exists) {
            d.add(doctor::Fail("image", fmt::format("{}: {}", alias, exists.error()), "zun image build " + alias));
        } else if (!*exists) {
            d.add(doctor::Fail("image", fmt::format("{} is missing (used by {})", alias, who),
                               "zun image build " + alias));
        } else {
            d.add(doctor::Ok("image", fmt::format("{} present (used by {})", alias, who)));
        }
    }
}

// --- SSH

void checkSSH(Doctor& d) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        d.add(doctor::Fail("ssh-key", "$HOME is not set", "export HOME=<your home directory>"));
        return;
    }
    const std::string& key = d.conf.System.SSHKey;
    const fs::path dir = fs::path(home) / ".ssh";
    const std::string shownKey = "~/.ssh/" + key;
    if (key.empty()) {
        d.add(doctor::Fail("ssh-key", "system.ssh_key is empty in zun.yaml", "set system.ssh_key in zun.yaml"));
    } else if (!host::Exists(dir / key) || !host::Exists(dir / (key + ".pub"))) {
        const bool privateThere = host::Exists(dir / key);
        d.add(doctor::Fail("ssh-key",
                           fmt::format("{} missing: zun start cannot install your key in the container",
                                       privateThere ? shownKey + ".pub" : shownKey),
                           project::SSHKeyCommand(key, privateThere)));
    } else {
        d.add(doctor::Ok("ssh-key", fmt::format("{} and {}.pub present", shownKey, shownKey)));
    }

    auto list = host::ReadRegularFile(dir / "sshconfig.csv");
    if (!list || list->empty()) {
        d.add(doctor::Warn("sshconfig",
                           fmt::format("~/.ssh/sshconfig.csv {}: zun start cannot record the SSH hosts",
                                       list ? "has no header line" : "is missing"),
                           fmt::format("echo '{}' > ~/.ssh/sshconfig.csv", project::kSSHConfigHeader)));
        return;
    }
    if (!host::OnPath("sshconfig")) {
        d.add(doctor::Warn("sshconfig", "no sshconfig command on PATH: zun start cannot update your SSH configuration",
                           "install the sshconfig command into a directory on PATH"));
        return;
    }
    d.add(doctor::Ok("sshconfig", "~/.ssh/sshconfig.csv present, sshconfig on PATH"));
}

// --- /etc/hosts

void checkHosts(Doctor& d) {
    if (!d.daemonUp) return d.add(doctor::Skip("hosts", kDaemonDown));
    const auto& instances = d.projectInstances();
    if (!instances)
        return d.add(doctor::Fail("hosts", fmt::format("listing the containers: {}", instances.error()), ""));
    std::vector<doctor::HostsEntry> want;
    for (const auto& instance : *instances) want.push_back({instance.IP4, instance.Name});
    // A database.host the daemon cannot take is the database check's failure.
    if (incus::ValidInstanceName(d.conf.Database.Host)) {
        if (auto db = incus::GetInstance(d.client, d.conf.Database.Host)) want.push_back({db->IP4, db->Name});
    }

    auto text = host::ReadRegularFile(kHostsPath);
    if (!text) return d.add(doctor::Warn("hosts", fmt::format("{}", text.error()), "sudo zun hosts"));
    const auto verdict = doctor::CompareHostsBlock(*text, want);
    using Kind = doctor::HostsVerdict::Kind;
    switch (verdict.kind) {
        case Kind::Current:
            return d.add(doctor::Ok("hosts", fmt::format("the zun block of /etc/hosts matches {} container{}",
                                                         want.size(), want.size() == 1 ? "" : "s")));
        case Kind::NoBlock:
            if (want.empty()) return d.add(doctor::Ok("hosts", "no containers to publish in /etc/hosts"));
            return d.add(doctor::Warn("hosts", "/etc/hosts has no zun block: containers are not reachable by name",
                                      "sudo zun hosts"));
        case Kind::Unreadable:
            return d.add(doctor::Warn("hosts", fmt::format("/etc/hosts: {}", fmt::join(verdict.differences, "; ")),
                                      "edit /etc/hosts, then: sudo zun hosts"));
        case Kind::Stale: break;
    }
    d.add(doctor::Warn("hosts",
                       fmt::format("the zun block of /etc/hosts is stale: {}", fmt::join(verdict.differences, "; ")),
                       "sudo zun hosts"));
}

// --- the database server

// A descriptor of /dev/null, closed when it goes.
struct NullFd {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    NullFd() = default;
    NullFd(const NullFd&) = delete;
    NullFd& operator=(const NullFd&) = delete;
    ~NullFd() {
        if (fd >= 0) ::close(fd);
    }
};

// pg_isready inside the server, asked again for a few seconds while it does
// not say yes: a server busy starting or under load is not a fault. Ends
// with the last answer's status.
const std::vector<std::string> kReadyCheck = {
    "sh", "-c",
    "i=0; while :; do pg_isready -q; s=$?; [ $s -eq 0 ] && exit 0; i=$((i+1)); [ $i -lt 10 ] || exit $s; sleep 0.5; "
    "done"};

// A percentage allowance ("25%"); nullopt for none or another form (a
// time slice such as "50ms/100ms").
std::optional<std::int64_t> allowancePercent(std::string_view value) {
    if (!value.ends_with('%')) return std::nullopt;
    value.remove_suffix(1);
    std::int64_t percent = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), percent);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return percent;
}

// Every project waits on the server: with less CPU than a project's
// container it crawls as soon as the machine is busy.
void checkDatabaseCPU(Doctor& d, const std::string& name) {
    auto value = incus::GetInstanceSetting(d.client, name, "limits.cpu.allowance");
    if (!value) return d.add(doctor::Warn("database-cpu", fmt::format("{}: {}", name, value.error()), ""));
    const std::int64_t wanted = config::DatabaseCPUAllowance(d.conf);
    const std::string wantedText = wanted > 0 ? fmt::format("{}%", wanted) : std::string("no limit");
    const auto percent = allowancePercent(*value);
    if (value->empty() || !percent) {
        return d.add(doctor::Ok("database-cpu", fmt::format("{}: CPU allowance {}", name,
                                                            value->empty() ? std::string("not limited") : *value)));
    }
    if (wanted == 0 || *percent < wanted) {
        return d.add(doctor::Warn(
            "database-cpu",
            fmt::format("{} may use {} of a CPU, less than the projects' containers ({}): every query waits on it "
                        "when the machine is busy",
                        name, *value, wantedText),
            wanted > 0 ? fmt::format("incus config set {} limits.cpu.allowance={}%", name, wanted)
                       : fmt::format("incus config unset {} limits.cpu.allowance", name)));
    }
    d.add(doctor::Ok("database-cpu", fmt::format("{}: CPU allowance {}", name, *value)));
}

void checkDatabase(Doctor& d) {
    if (!d.daemonUp) return d.add(doctor::Skip("database", kDaemonDown));
    const std::string& name = d.conf.Database.Host;
    if (auto valid = incus::CheckInstanceName(name, "database.host in zun.yaml"); !valid) {
        return d.add(doctor::Fail("database", valid.error().message(), "set database.host in zun.yaml"));
    }
    auto instance = incus::GetInstance(d.client, name);
    if (!instance) {
        return d.add(
            doctor::Fail("database", fmt::format("the database server {} does not exist", name), "zun db reset"));
    }
    if (instance->State != "RUNNING") {
        return d.add(doctor::Fail("database", fmt::format("the database server {} is {}", name, instance->State),
                                  "zun db start"));
    }
    NullFd null;
    auto ready = ShellCmdWithStreams(d.client, *instance, incus::ExecSpec{.Username = "postgres", .Args = kReadyCheck},
                                     null.fd, null.fd);
    if (ready) {
        d.add(doctor::Ok("database", fmt::format("{} running at {}, PostgreSQL accepting connections", name,
                                                 instance->IP4.empty() ? "no address" : instance->IP4)));
        return checkDatabaseCPU(d, name);
    }
    // pg_isready: 1 rejecting connections (starting up), 2 no answer, 3 no attempt made.
    switch (ready.error().exitStatus()) {
        case 1:
            return d.add(
                doctor::Fail("database", fmt::format("PostgreSQL in {} rejects connections", name), "zun db logs"));
        case 2:
            return d.add(
                doctor::Fail("database", fmt::format("PostgreSQL in {} does not answer", name), "zun db restart"));
        default: break;
    }
    d.add(doctor::Fail("database", fmt::format("pg_isready in {}: {}", name, describeFailure(ready.error())),
                       "zun db restart"));
}

// --- disk space

Check diskCheck(const std::string& what, const doctor::DiskSpace& space, const std::string& fix) {
    const std::string detail = fmt::format("{}: {}", what, doctor::DescribeSpace(space));
    switch (doctor::DiskLevel(space)) {
        case doctor::Level::Fail: return doctor::Fail("disk", detail + ", nearly full", fix);
        case doctor::Level::Warn: return doctor::Warn("disk", detail + ", running low", fix);
        default: return doctor::Ok("disk", detail);
    }
}

void checkDisk(Doctor& d) {
    const std::string& dir = d.conf.Dirs.Project;
    struct statvfs fsInfo {};
    if (::statvfs(dir.c_str(), &fsInfo) != 0) {
        d.add(doctor::Fail("disk", fmt::format("{}: {}", dir, errno_text(errno)), fmt::format("mkdir -p {}", dir)));
    } else {
        const doctor::DiskSpace space{static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize,
                                      static_cast<std::uint64_t>(fsInfo.f_blocks) * fsInfo.f_frsize};
        d.add(diskCheck(dir, space, fmt::format("df -h {}; zun project backup delete <old backups>", dir)));
    }
    if (!d.daemonUp) return d.add(doctor::Skip("disk", "storage pool not checked: the daemon is unreachable"));
    const auto& profile = d.defaultProfile();
    if (!profile || profile->rootPool.empty()) {
        return d.add(doctor::Fail("disk", "the default profile has no root disk: containers cannot be created",
                                  "incus profile device add default root disk path=/ pool=default"));
    }
    const std::string& pool = profile->rootPool;
    auto space = incus::GetPoolSpace(d.client, pool);
    if (!space) return d.add(doctor::Warn("disk", fmt::format("storage pool {}: {}", pool, space.error()), ""));
    if (space->total == 0) return d.add(doctor::Ok("disk", fmt::format("storage pool {}: size not reported", pool)));
    const doctor::DiskSpace free{space->total > space->used ? space->total - space->used : 0, space->total};
    d.add(diskCheck("storage pool " + pool, free, fmt::format("incus storage info {}; incus image list", pool)));
}

// --- the report

// The text report has been printed line by line; JSON comes whole.
Status endReport(const std::vector<Check>& checks, bool json) {
    if (json) {
        auto text = config::EncodeIndented(doctor::ToJSON(checks));
        if (!text) return fail(text.error());
        fmt::print(stdout, "{}\n", *text);
        std::fflush(stdout);
    }
    // The report has said what failed; the exit status says that something did.
    if (doctor::ExitStatus(checks) != 0) return fail(Error::withExitStatus("", 1));
    return {};
}

Status runDoctor(const App& app, const Invocation& inv) {
    const bool json = inv.getBool("json");
    ReportProgress progress(json);
    Doctor d(*app.zun, progress);
    const std::pair<const char*, void (*)(Doctor&)> steps[] = {
        {"the daemon", checkDaemon},
        {"the projects", loadProjects},
        {"the ID map", checkIdmap},
        {"the network", checkNetwork},
        {"the images", checkImages},
        {"the checkouts", checkProjects},
        {"SSH", checkSSH},
        {"/etc/hosts", checkHosts},
        {"the database server", checkDatabase},
        {"disk space", checkDisk},
    };
    for (const auto& [what, step] : steps) {
        progress.begin(what);
        step(d);
    }
    progress.finish();
    return endReport(d.checks, json);
}

}  // namespace

Command doctorCmd(App& app) {
    return Command{
        .Use = "doctor",
        .Short = "Check that zun's prerequisites are in place",
        .Long =
            "Check the Incus daemon, the ID map, the network, the images, the project checkouts, SSH, "
            "/etc/hosts, the database server and free disk space. Each check prints one line, OK, WARN or "
            "FAIL, and the command that fixes a problem. Exits with status 1 when a check fails.",
        .Args = maximumNArgs(0),
        .Flags = {boolFlag("json", 0, false, "Print the checks as JSON on standard output")},
        .Run = [&app](const Invocation& inv) -> Status { return runDoctor(app, inv); },
    };
}

}  // namespace zun::cli
