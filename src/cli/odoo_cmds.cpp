// The Odoo developer's loop inside the project's running container: odoo,
// install, update, shell and debug. Odoo runs as the odoo account; only the
// service's own control (stop, start, the debugger's drop-in) runs as root.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "cli/builders.hpp"
#include "config/odooconf.hpp"
#include "host/facts.hpp"
#include "host/fd.hpp"
#include "host/pump.hpp"
#include "incus/instance.hpp"
#include "odoo/addons.hpp"
#include "odoo/fingerprints.hpp"
#include "odoo/module_run.hpp"
#include "project/shell.hpp"
#include "ui/style.hpp"

namespace zun::cli {

using project::CheckSessionMode;
using project::kOdooUser;
using project::SessionMode;
using project::ShellCmd;
using project::ShellCmdWithInput;
using project::ShellCmdWithStreams;

namespace {

namespace fs = std::filesystem;

// Where the project image keeps Odoo (the mounted checkout) and its settings.
constexpr const char* kOdooBin = "/opt/odoo/odoo/odoo-bin";
constexpr const char* kOdooConf = "/opt/odoo/conf/odoo.conf";
constexpr const char* kService = "odoo.service";
// The service's debugger set-up lives under /run: a restart of the container
// drops it, so an always-on debugger never slows a day it was not asked for.
constexpr const char* kDebugDropIn = "/run/systemd/system/odoo.service.d/zun-debug.conf";
constexpr int kDebugPort = 5678;
// Run logs kept per kind (install, update) in .zun/logs.
constexpr std::size_t kLogsKept = 20;

const char* const kNoTTYHelp = "Run without a terminal: standard input, output and error stay separate";

SessionMode sessionMode(bool noTTY) { return noTTY ? SessionMode::NoTerminal : SessionMode::Terminal; }

Result<incus::Instance> runningInstance(Context& context) {
    auto instance = incus::GetInstance(context.Daemon(), context.dir.name);
    if (!instance) return fail(instance.error());
    if (instance->State != "RUNNING") return fail(Error(instance->Name + " stopped, please start"));
    return instance;
}

// odoo-bin as the odoo account, reading the project's odoo.conf also where no
// -c is given (Odoo reads $ODOO_RC then).
incus::ExecSpec odooShell(std::vector<std::string> args) {
    args.insert(args.begin(), kOdooBin);
    return incus::ExecSpec{
        .Username = kOdooUser,
        .Cwd = "/opt/odoo",
        .Env = {std::string("ODOO_RC=") + kOdooConf},
        .Args = std::move(args),
    };
}

// A command whose standard error joins its standard output, so one pipe
// carries both in the order they were written.
std::vector<std::string> withErrorsJoined(std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>&1", "zun"});
    return args;
}

struct DevNull {
    host::Fd fd{::open("/dev/null", O_RDWR | O_CLOEXEC)};
};

// Runs `shell` with nothing on its standard input and hands its output
// (standard error included) to `sink` as it comes.
Status runReading(incus::Client& client, const incus::Instance& instance, incus::ExecSpec shell,
                  const std::function<void(std::string_view)>& sink) {
    shell.Args = withErrorsJoined(std::move(shell.Args));
    DevNull nothing;
    if (!nothing.fd.valid()) return fail(errorf("open /dev/null: {}", errno_text(errno)));
    Status ran;
    auto pumped = host::PumpFrom(
        [&](int out) {
            ran = ShellCmdWithStreams(client, instance, shell, nothing.fd.get(), out);
            return Status{};
        },
        [&](std::string_view bytes) -> Status {
            sink(bytes);
            return {};
        });
    if (!pumped) return pumped;
    return ran;
}

// Runs `args` as root and returns its output without the last line feed; a
// failure carries that output.
Result<std::string> runAsRoot(incus::Client& client, const incus::Instance& instance, std::vector<std::string> args) {
    std::string output;
    auto ran = runReading(client, instance, incus::ExecSpec{.Username = "root", .Args = std::move(args)},
                          [&](std::string_view bytes) { output.append(bytes); });
    while (output.ends_with('\n')) output.pop_back();
    if (ran) return output;
    if (!output.empty()) return fail(wrap(ran.error(), "{}", output));
    return fail(ran.error());
}

Status controlService(incus::Client& client, const incus::Instance& instance, const char* action) {
    auto done = runAsRoot(client, instance, {"systemctl", action, kService});
    if (!done)
        return fail(wrap(done.error(), "could not {} {} in {}: {}", action, kService, instance.Name, done.error()));
    return {};
}

// The project's odoo.conf as odoo-bin will read it. Only its database name
// and log file matter here: where the database server is, is odoo-bin's
// business.
Result<config::OdooConfig> projectOdooConf(const Context& context) {
    auto conf = config::LoadOdooConfig(context.dir.cwd);
    if (!conf) return fail(conf.error());
    return conf;
}

// -d with odoo.conf's database, when it names one.
std::vector<std::string> databaseArgs(const config::OdooConfig& conf) {
    if (conf.DBName.empty()) return {};
    return {"-d", conf.DBName};
}

// ---- zun odoo -------------------------------------------------------------

Status runOdoo(const App&, Context& context, const Invocation& inv) {
    // Every word is odoo-bin's but zun's own -T (or --no-tty) in front, and a
    // "--" that ends zun's words.
    std::vector<std::string> args = inv.args;
    bool noTTY = false;
    while (!args.empty() && (args.front() == "-T" || args.front() == "--no-tty")) {
        noTTY = true;
        args.erase(args.begin());
    }
    if (!args.empty() && args.front() == "--") args.erase(args.begin());
    if (auto usable = CheckSessionMode(sessionMode(noTTY)); !usable) return usable;
    auto instance = runningInstance(context);
    if (!instance) return fail(instance.error());
    return ShellCmd(context.Daemon(), *instance, odooShell(std::move(args)), sessionMode(noTTY));
}

// ---- zun shell ------------------------------------------------------------

Status runShell(const App&, Context& context, const Invocation& inv) {
    const bool noTTY = inv.getBool("no-tty");
    if (auto usable = CheckSessionMode(sessionMode(noTTY)); !usable) return usable;
    auto conf = projectOdooConf(context);
    if (!conf) return fail(conf.error());
    auto instance = runningInstance(context);
    if (!instance) return fail(instance.error());
    std::vector<std::string> args = {"shell", "-c", kOdooConf};
    for (auto& arg : databaseArgs(*conf)) args.push_back(std::move(arg));
    args.insert(args.end(), inv.args.begin(), inv.args.end());
    // Without a terminal Odoo's shell runs the script on its standard input.
    return ShellCmd(context.Daemon(), *instance, odooShell(std::move(args)), sessionMode(noTTY));
}

// ---- zun install / zun update ---------------------------------------------

// SIGINT, SIGTERM and SIGHUP between the sessions of a run: noted, never the
// end of zun, so the service is always started again. During a session the
// session's own handling passes them on to the command.
class InterruptGuard {
public:
    InterruptGuard() {
        interrupted_ = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { interrupted_ = 1; };
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    }
    ~InterruptGuard() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    static bool Interrupted() { return interrupted_ != 0; }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static inline volatile std::sig_atomic_t interrupted_ = 0;
    struct sigaction previous_[3]{};
};

// The module being loaded: a line rewritten in place on a terminal, else one
// line per module.
class LoadingProgress {
public:
    LoadingProgress() : terminal_(::isatty(STDERR_FILENO) == 1) {}
    ~LoadingProgress() { Done(); }
    LoadingProgress(const LoadingProgress&) = delete;
    LoadingProgress& operator=(const LoadingProgress&) = delete;

    void Show(const odoo::ModuleLoading& loading) {
        const std::string text = fmt::format("loading {} ({}/{})", loading.module, loading.index, loading.count);
        if (!terminal_) {
            ui::SubStep.Println(text);
            return;
        }
        fmt::print(stderr, "\r\033[K{}", ui::SubStep.Render(text, STDERR_FILENO));
        std::fflush(stderr);
        shown_ = true;
    }
    void Done() {
        if (shown_) fmt::print(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool terminal_;
    bool shown_ = false;
};

// A new log file of a run under .zun/logs, the oldest of its kind beyond
// kLogsKept removed.
Result<std::pair<fs::path, host::Fd>> openRunLog(const fs::path& project, std::string_view kind) {
    const fs::path dir = project / ".zun" / "logs";
    std::error_code code;
    fs::create_directories(dir, code);
    if (code) return fail(errorf("cannot create {}: {}", dir.string(), code.message()));
    std::vector<fs::path> old;
    for (const auto& entry : fs::directory_iterator(dir, code)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(std::string(kind) + "-") && name.ends_with(".log")) old.push_back(entry.path());
    }
    std::sort(old.begin(), old.end());
    while (old.size() >= kLogsKept) {
        fs::remove(old.front(), code);
        old.erase(old.begin());
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int attempt = 0;; ++attempt) {
        const std::string suffix = attempt == 0 ? "" : fmt::format("-{}", attempt);
        const fs::path path = dir / fmt::format("{}-{}{}.log", kind, stamp, suffix);
        host::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.valid()) return std::pair{path, std::move(fd)};
        if (errno != EEXIST || attempt > 100)
            return fail(errorf("cannot create {}: {}", path.string(), errno_text(errno)));
    }
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the log is a copy: the run goes on without it
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct ModuleRun {
    std::string verb;    // "install" or "update"
    std::string option;  // odoo-bin's -i or -u
    std::vector<std::string> modules;
    bool changedOnly = false;  // update --changed: modules not installed are left alone
};

std::string joined(const std::vector<std::string>& names, std::string_view separator = ", ") {
    return fmt::format("{}", fmt::join(names, separator));
}

std::vector<std::string> missingFrom(const std::vector<std::string>& wanted, const std::set<std::string>& seen) {
    std::vector<std::string> missing;
    for (const auto& name : wanted) {
        if (name != "all" && !seen.contains(name)) missing.push_back(name);
    }
    return missing;
}

// The verdict of a finished odoo-bin: its own status first, then what its
// log says went wrong although it ended well.
Status verdict(const ModuleRun& run, Status ran, const odoo::ModuleRunLog& log, const fs::path& logPath) {
    const std::string whole = "the whole log is in " + logPath.string();
    const auto show = [](const std::vector<std::string>& lines) {
        for (const auto& line : lines) fmt::print(stderr, "{}\n", line);
        std::fflush(stderr);
    };
    const auto showFailure = [&] { show(log.FailureLines()); };
    if (!ran) {
        show(log.FailureLines().empty() ? log.LastLines() : log.FailureLines());
        const int status = ran.error().exitStatus();
        if (status == 0) return fail(wrap(ran.error(), "{} failed: {}; {}", run.verb, ran.error(), whole));
        return fail(Error::withExitStatus(
            fmt::format("{} failed: odoo-bin ended with exit status {}; {}", run.verb, status, whole), status));
    }
    if (!log.LoadFailures().empty()) {
        std::vector<std::string> reasons;
        for (const auto& failure : log.LoadFailures()) {
            reasons.push_back(failure.module.empty() ? failure.reason : failure.module + ": " + failure.reason);
        }
        showFailure();
        return fail(errorf("{} failed: {}; {}", run.verb, joined(reasons, "; "), whole));
    }
    if (!log.FailureLines().empty()) {
        showFailure();
        return fail(errorf("{} failed: Odoo logged an error; {}", run.verb, whole));
    }
    const std::vector<std::string> missing = missingFrom(run.modules, log.Loaded());
    if (missing.empty()) return {};
    if (run.verb == "update" && !run.changedOnly) {
        return fail(errorf("update failed: {} not installed in the database, so nothing was updated; {}",
                           joined(missing), whole)
                        .withHint("install it with zun install " + joined(missing, " ")));
    }
    if (run.verb == "install") {
        ui::Warning.Println("already installed, left as it is: " + joined(missing));
    } else {
        ui::Warning.Println(
            fmt::format("not installed, left alone: {} (zun install {})", joined(missing), joined(missing, " ")));
    }
    return {};
}

// odoo-bin -i/-u ... --stop-after-init with the service stopped around it.
Status runModules(Context& context, const ModuleRun& run) {
    auto conf = projectOdooConf(context);
    if (!conf) return fail(conf.error());
    auto instance = runningInstance(context);
    if (!instance) return fail(instance.error());
    incus::Client& client = context.Daemon();
    const fs::path project = context.dir.cwd;
    const fs::path addonsDir = project / "addons";

    // The content Odoo is about to load: recorded once it has loaded it.
    auto before = odoo::CurrentFingerprints(addonsDir);
    if (!before) return fail(before.error());

    auto logFile = openRunLog(project, run.verb);
    if (!logFile) return fail(logFile.error());
    const auto& [logPath, logFd] = *logFile;

    std::vector<std::string> args = {"-c", kOdooConf};
    for (auto& arg : databaseArgs(*conf)) args.push_back(std::move(arg));
    args.insert(args.end(), {run.option, joined(run.modules, ","), "--stop-after-init"});
    // A logfile in odoo.conf would take the log away from the pipe read here.
    const std::string& logfile = conf->Logfile;
    if (!logfile.empty() && logfile != "False" && logfile != "None") args.push_back("--logfile=/dev/stderr");

    InterruptGuard guard;
    ui::Step.Println(fmt::format("stopping {} in {}", kService, instance->Name));
    if (auto stopped = controlService(client, *instance, "stop"); !stopped) return stopped;

    LoadingProgress progress;
    odoo::ModuleRunLog log([&](const odoo::ModuleLoading& loading) { progress.Show(loading); });
    Status ran;
    if (InterruptGuard::Interrupted()) {
        ran = fail(Error::withExitStatus("interrupted", 130));
    } else {
        ui::Step.Println(fmt::format("{} {}", run.verb == "install" ? "installing" : "updating", joined(run.modules)));
        ran = runReading(client, *instance, odooShell(args), [&](std::string_view bytes) {
            writeAll(logFd.get(), bytes);
            log.Feed(bytes);
        });
        log.Finish();
        progress.Done();
    }

    ui::Step.Println(fmt::format("starting {} in {}", kService, instance->Name));
    auto started = controlService(client, *instance, "start");
    auto outcome = verdict(run, ran, log, logPath);
    if (!started) {
        if (!outcome) {
            ui::Warning.Println(started.error().message());
            return outcome;
        }
        return started;
    }
    if (!outcome) return outcome;
    if (InterruptGuard::Interrupted()) return fail(Error::withExitStatus("interrupted", 130));

    odoo::Fingerprints loaded;
    for (const auto& [name, print] : *before) {
        if (log.Loaded().contains(name)) loaded[name] = print;
    }
    if (auto recorded = odoo::RecordFingerprints(project, odoo::FingerprintFile(project), loaded); !recorded) {
        ui::Warning.Println("could not record the add-ons' content for update --changed: " +
                            recorded.error().message());
    }
    std::vector<std::string> names(log.Loaded().begin(), log.Loaded().end());
    if (!names.empty())
        ui::Success.Println(fmt::format("{}: {}", run.verb == "install" ? "installed" : "updated", joined(names)));
    return {};
}

Status runInstall(const App&, Context& context, const Invocation& inv) {
    if (inv.args.empty()) return fail(errorf("requires at least 1 arg(s), only received 0"));
    return runModules(context, ModuleRun{.verb = "install", .option = "-i", .modules = inv.args});
}

// The project's add-ons whose content changed since zun last installed or
// updated them.
Result<std::vector<std::string>> changedAddons(const Context& context) {
    const fs::path project = context.dir.cwd;
    auto current = odoo::CurrentFingerprints(project / "addons");
    if (!current) return fail(current.error());
    auto recorded = odoo::LoadFingerprints(odoo::FingerprintFile(project));
    if (!recorded) return fail(recorded.error());
    return odoo::ChangedAddons(*current, *recorded);
}

Status runUpdate(const App&, Context& context, const Invocation& inv) {
    const bool changed = inv.getBool("changed") || inv.getBool("list");
    if (changed && !inv.args.empty()) return fail(errorf("name modules or use --changed, not both"));
    if (!changed && inv.args.empty()) {
        return fail(
            errorf("no module to update").withHint("name the modules, or use --changed for the add-ons that changed"));
    }
    ModuleRun run{.verb = "update", .option = "-u", .modules = inv.args, .changedOnly = changed};
    if (changed) {
        auto names = changedAddons(context);
        if (!names) return fail(names.error());
        if (inv.getBool("list")) {
            for (const auto& name : *names) fmt::print(stdout, "{}\n", name);
            std::fflush(stdout);
            return {};
        }
        if (names->empty()) {
            ui::Info.Println("no add-on changed since its last update");
            return {};
        }
        run.modules = std::move(*names);
    }
    return runModules(context, run);
}

// ---- zun debug ------------------------------------------------------------

std::string debugDropIn(bool wait) {
    return fmt::format(
        "# Written by zun debug on; zun debug off and a restart of the container remove it.\n"
        "[Service]\n"
        "ExecStart=\n"
        "ExecStart=/usr/bin/python3 -m debugpy --listen 0.0.0.0:{}{} {} -c {} --workers=0\n",
        kDebugPort, wait ? " --wait-for-client" : "", kOdooBin, kOdooConf);
}

// Writes the drop-in given on standard input (or removes it when there is
// none), restarts the service and, with a port, waits until debugpy listens
// on it.
constexpr const char* kDebugScript = R"(dropin=$1 port=$2
dir=${dropin%/*}
if [ "$port" = 0 ]; then rm -f -- "$dropin"; else mkdir -p -- "$dir" && cat >"$dropin" || exit 1; fi
systemctl daemon-reload && systemctl restart odoo.service || exit 1
[ "$port" = 0 ] && exit 0
hex=$(printf '%04X' "$port")
i=0
while [ $i -lt 300 ]; do
  grep -q "^ *[0-9]*: [0-9A-F]*:$hex [0-9A-F]*:0000 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null && exit 0
  systemctl is-failed --quiet odoo.service && { echo "odoo.service failed under debugpy"; exit 1; }
  sleep 0.1; i=$((i + 1))
done
echo "debugpy did not listen on port $port within 30 seconds"; exit 1
)";

constexpr const char* kDebugStatusScript = R"(pid=$(systemctl show -p MainPID --value odoo.service)
if [ "${pid:-0}" != 0 ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- '-m debugpy'; then echo on; else echo off; fi
)";

Status debugOn(const App&, Context& context, const Invocation& inv) {
    auto instance = runningInstance(context);
    if (!instance) return fail(instance.error());
    incus::Client& client = context.Daemon();
    incus::ExecSpec probe = odooShell({});
    probe.Args = {"python3", "-c", "import debugpy"};
    if (auto found = runReading(client, *instance, probe, [](std::string_view) {}); !found) {
        return fail(errorf("debugpy is not installed in {}", instance->Name)
                        .withHint("rebuild the project image (zun image build) on a base that has python3-debugpy"));
    }
    const bool wait = inv.getBool("wait");
    ui::Step.Println(fmt::format("restarting {} under debugpy (one worker)", kService));
    incus::ExecSpec shell{.Username = "root",
                          .Args = withErrorsJoined(
                              {"/bin/sh", "-c", kDebugScript, "zun-debug", kDebugDropIn, std::to_string(kDebugPort)})};
    if (auto done = ShellCmdWithInput(client, *instance, shell, debugDropIn(wait)); !done) {
        return fail(wrap(done.error(), "could not start Odoo under debugpy in {}: {}", instance->Name, done.error()));
    }
    ui::Success.Println(fmt::format("debugpy listening on {}:{} ({})", instance->IP4, kDebugPort,
                                    context.dir.name + "." + context.zun->System.Domain));
    if (wait) ui::Info.Println("Odoo starts once a debugger attaches");
    return {};
}

Status debugOff(const App&, Context& context, const Invocation&) {
    auto instance = runningInstance(context);
    if (!instance) return fail(instance.error());
    ui::Step.Println(fmt::format("restarting {} without debugpy", kService));
    auto done = runAsRoot(context.Daemon(), *instance, {"/bin/sh", "-c", kDebugScript, "zun-debug", kDebugDropIn, "0"});
    if (!done) return fail(wrap(done.error(), "could not restart Odoo in {}: {}", instance->Name, done.error()));
    return {};
}

Status debugStatus(const App&, Context& context, const Invocation&) {
    auto instance = runningInstance(context);
    if (!instance) return fail(instance.error());
    auto word = runAsRoot(context.Daemon(), *instance, {"/bin/sh", "-c", kDebugStatusScript});
    if (!word) return fail(wrap(word.error(), "could not read the state of {}: {}", kService, word.error()));
    fmt::print(stdout, "{}\n", *word);
    std::fflush(stdout);
    if (*word == "on") ui::Info.Println(fmt::format("debugpy listening on {}:{}", instance->IP4, kDebugPort));
    return {};
}

// The project's add-ons, for the shell's completion of module names (Odoo's
// own modules are too many to offer).
Completion projectAddons(const Invocation&, const std::string&) {
    Completion completion{.noFileCompletion = true};
    auto cwd = host::WorkingDir();
    if (!cwd) return completion;
    for (const auto& [name, path] : odoo::FindAddons({fs::path(*cwd) / "addons"})) {
        completion.candidates.push_back(name);
    }
    return completion;
}

}  // namespace

Command odooCmd(App& app) {
    return Command{
        .Use = "odoo [-T] [odoo-bin arguments...]",
        .Short = "Run odoo-bin in the Odoo instance",
        .Long =
            "Run odoo-bin with the project's odoo.conf in the Odoo instance, as the odoo user, "
            "passing every argument on (zun odoo shell, zun odoo -u sale --stop-after-init, zun odoo scaffold "
            "NAME addons). A leading -T (--no-tty) runs it without a terminal. The exit status is odoo-bin's.",
        .GroupID = "odoo",
        .Run = inContext(app, Needs::Project | Needs::Daemon, runOdoo),
        .DisableFlagParsing = true,
    };
}

Command installCmd(App& app) {
    return Command{
        .Use = "install MODULE...",
        .Short = "Install modules in the project database",
        .Long =
            "Install modules with odoo-bin -i in the Odoo instance. The Odoo service is stopped for the run "
            "and started again afterwards, whatever its outcome. A failure shows Odoo's traceback and names "
            "the file with the whole log.",
        .GroupID = "odoo",
        .Run = inContext(app, Needs::Project | Needs::Daemon, runInstall),
        .Complete = projectAddons,
    };
}

Command updateCmd(App& app) {
    return Command{
        .Use = "update [MODULE...]",
        .Short = "Update modules in the project database",
        .Long =
            "Update modules with odoo-bin -u in the Odoo instance. With --changed, the project's add-ons whose "
            "files changed since zun last installed or updated them; --list only prints their names. The Odoo "
            "service is stopped for the run and started again afterwards, whatever its outcome. A failure shows "
            "Odoo's traceback and names the file with the whole log.",
        .GroupID = "odoo",
        .Flags = {boolFlag("changed", 0, false, "Update the add-ons whose files changed since their last update"),
                  boolFlag("list", 0, false, "Only print the add-ons --changed would update")},
        .Run = inContext(app, Needs::Project | Needs::Daemon, runUpdate),
        .Complete = projectAddons,
    };
}

Command shellCmd(App& app) {
    return Command{
        .Use = "shell [odoo shell arguments...]",
        .Short = "Open an Odoo shell on the project database",
        .Long =
            "Open odoo-bin shell on the project database in the Odoo instance. With -T, no terminal is needed "
            "and the script on standard input runs in the shell (env is bound).",
        .GroupID = "odoo",
        .Flags = {boolFlag("no-tty", 'T', false, kNoTTYHelp)},
        .Run = inContext(app, Needs::Project | Needs::Daemon, runShell),
    };
}

Command debugCmd(App& app) {
    Command debug{.Use = "debug", .Short = "Run the Odoo service under debugpy", .GroupID = "odoo"};
    debug.add(Command{
        .Use = "on",
        .Short = "Restart the Odoo service under debugpy on port 5678",
        .Long = "Restart the Odoo service under debugpy, listening on port 5678 of the instance, with one worker. "
                "With --wait, Odoo starts only once a debugger attaches. zun config vscode and zun config zed write "
                "the attach configuration.",
        .Args = exactArgs(0),
        .Flags = {boolFlag("wait", 0, false, "Hold Odoo until a debugger attaches")},
        .Run = inContext(app, Needs::Project | Needs::Daemon, debugOn),
    });
    debug.add(Command{
        .Use = "off",
        .Short = "Restart the Odoo service without debugpy",
        .Args = exactArgs(0),
        .Run = inContext(app, Needs::Project | Needs::Daemon, debugOff),
    });
    debug.add(Command{
        .Use = "status",
        .Short = "Print whether the Odoo service runs under debugpy (on or off)",
        .Args = exactArgs(0),
        .Run = inContext(app, Needs::Project | Needs::Daemon, debugStatus),
    });
    return debug;
}

}  // namespace zun::cli
