// `zun test`: an add-on's tests on a throw-away database copied on the
// server from a cached template, odoo-bin run beside the project's service,
// its log read as it comes, the failures shown as a table.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <regex>

#include "cli/builders.hpp"
#include "cli/report.hpp"
#include "config/zunsconf.hpp"
#include "database/database.hpp"
#include "host/fd.hpp"
#include "host/files.hpp"
#include "host/pump.hpp"
#include "incus/instance.hpp"
#include "odoo/addons.hpp"
#include "odoo/branch.hpp"
#include "odoo/log.hpp"
#include "odoo/testrun.hpp"
#include "project/shell.hpp"
#include "ui/style.hpp"
#include "ui/table.hpp"

namespace zun::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using project::kOdooUser;
using project::ShellCmdWithOutput;

constexpr const char* kOdooBin = "/opt/odoo/odoo/odoo-bin";
constexpr const char* kOdooConf = "/opt/odoo/conf/odoo.conf";
// The template comment's mark, followed by the time it was last used.
constexpr const char* kTemplateMark = "zun test template, last used ";

// The one line that shows what odoo-bin is doing, rewritten in place on a
// terminal and not shown elsewhere.
class StatusLine {
public:
    StatusLine() : shown_(::isatty(STDERR_FILENO) == 1) {}
    ~StatusLine() { clear(); }
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    void show(const std::string& text) {
        if (!shown_ || text == last_) return;
        last_ = text;
        fmt::print(stderr, "\r\033[K  {}", text);
        std::fflush(stderr);
    }
    void clear() {
        if (!shown_ || last_.empty()) return;
        fmt::print(stderr, "\r\033[K");
        std::fflush(stderr);
        last_.clear();
    }

private:
    bool shown_;
    std::string last_;
};

std::string testCount(int tests) { return fmt::format("{} test{}", tests, tests == 1 ? "" : "s"); }

std::string statusOf(const odoo::TestRun& run) {
    std::string text;
    if (run.loading)
        text = fmt::format("loading {} ({}/{})", run.loading->module, run.loading->index, run.loading->count);
    if (!run.started.empty()) {
        const auto& test = run.started.back();
        text = fmt::format("{} · {}.{}.{}", testCount(static_cast<int>(run.started.size())), test.module,
                           test.testClass, test.method);
        if (!run.failures.empty()) text += fmt::format(" · {} failing", run.failures.size());
    }
    return text;
}

// A module name as Odoo writes them: nothing odoo-bin could take for an option.
bool validModuleName(const std::string& name) {
    static const std::regex pattern("[A-Za-z0-9_]+");
    return std::regex_match(name, pattern);
}

Result<std::vector<std::string>> modulesAsked(const Invocation& inv, const std::string& addonHere) {
    std::vector<std::string> modules;
    for (const auto& arg : inv.args) {
        std::string_view rest = arg;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string name(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (name.empty()) continue;
            if (!validModuleName(name)) return fail(errorf("invalid module name {:?}", name));
            if (std::ranges::find(modules, name) == modules.end()) modules.push_back(name);
        }
    }
    if (!modules.empty()) return modules;
    if (addonHere.empty()) {
        return fail(Error("no module given, and the working directory is not in an add-on")
                        .withHint("name the modules: zun test MODULE..., or run it in an add-on's folder"));
    }
    return std::vector<std::string>{addonHere};
}

// Where the project is when the working directory is inside one (an
// add-on's folder under addons/), and the add-on it is in.
struct Place {
    fs::path project;
    std::string addon;
};

Place placeOf(const config::ZunConf& zun) {
    Place place;
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error || zun.Dirs.Project.empty()) return place;
    const fs::path projects = fs::path(zun.Dirs.Project).lexically_normal();
    const fs::path relative = cwd.lexically_relative(projects);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return place;
    const fs::path project = projects / *relative.begin();
    if (!config::IsProjectDir(zun, project.string())) return place;
    place.project = project;
    // The nearest folder with a manifest, up to the project's own.
    for (fs::path dir = cwd; dir != project && dir.has_relative_path(); dir = dir.parent_path()) {
        if (odoo::IsAddon(dir)) {
            place.addon = dir.filename().string();
            break;
        }
    }
    return place;
}

// Odoo's addons path in the container, as folders on this machine: the
// project's own folders and the version's checkouts are mounted at
// /opt/odoo/<name>.
std::vector<fs::path> hostAddonFolders(const std::string& addonsPath, const fs::path& project,
                                       const fs::path& checkouts) {
    std::vector<fs::path> folders;
    std::string_view rest = addonsPath;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string entry(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        std::erase_if(entry, [](char c) { return c == ' ' || c == '\t'; });
        const fs::path inside = fs::path(entry).lexically_normal();
        const fs::path relative = inside.lexically_relative("/opt/odoo");
        if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") continue;
        const std::string top = relative.begin()->string();
        const fs::path base = (top == "addons" || top == "conf" || top == "data") ? project : checkouts;
        folders.push_back(base / relative);
    }
    return folders;
}

bool demoWanted(const config::OdooConfig& conf) {
    std::string value = conf.WithoutDemo;
    std::erase_if(value, [](char c) { return c == ' '; });
    std::ranges::transform(value, value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value.empty() || value == "false" || value == "0" || value == "none";
}

std::string randomHex(int digits) {
    std::random_device random;
    std::string hex;
    while (static_cast<int>(hex.size()) < digits) hex += fmt::format("{:08x}", random());
    return hex.substr(0, static_cast<std::size_t>(digits));
}

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The statements on the database server, over its maintenance database.
class TemplateServer {
public:
    explicit TemplateServer(std::unique_ptr<database::Database> db) : db_(std::move(db)) {}

    Result<bool> exists(const std::string& name) {
        auto rows = db_->Execute("SELECT 1 FROM pg_database WHERE datname = $1", {name});
        if (!rows) return fail(rows.error());
        return !rows->Values.empty();
    }
    Status copy(const std::string& source, const std::string& target) {
        auto done = db_->Execute(fmt::format("CREATE DATABASE {} TEMPLATE {}", database::QuoteIdentifier(target),
                                             database::QuoteIdentifier(source)));
        if (!done) return fail(done.error());
        return {};
    }
    Status drop(const std::string& name) {
        auto done = db_->Execute("DROP DATABASE IF EXISTS " + database::QuoteIdentifier(name));
        if (!done) return fail(done.error());
        return {};
    }
    // A finished build becomes the template: renamed, closed to connections.
    Status seal(const std::string& built, const std::string& name) {
        for (const std::string& sql :
             {fmt::format("ALTER DATABASE {} RENAME TO {}", database::QuoteIdentifier(built),
                          database::QuoteIdentifier(name)),
              fmt::format("ALTER DATABASE {} WITH ALLOW_CONNECTIONS false", database::QuoteIdentifier(name))}) {
            if (auto done = db_->Execute(sql); !done) return fail(done.error());
        }
        return markUsed(name);
    }
    Status markUsed(const std::string& name) {
        // COMMENT takes no parameters; the text is ours and holds no quote.
        auto done = db_->Execute(fmt::format("COMMENT ON DATABASE {} IS '{}{}'", database::QuoteIdentifier(name),
                                             kTemplateMark, nowSeconds()));
        if (!done) return fail(done.error());
        return {};
    }
    // The databases whose names begin with `prefix`, with the time each
    // template was last used (0 when its comment does not tell).
    Result<std::vector<odoo::TemplateUse>> named(const std::string& prefix) {
        auto rows = db_->Execute(
            "SELECT datname, coalesce(shobj_description(oid, 'pg_database'), '') FROM pg_database "
            "WHERE left(datname, length($1)) = $1 ORDER BY datname",
            {prefix});
        if (!rows) return fail(rows.error());
        std::vector<odoo::TemplateUse> found;
        for (const auto& row : rows->Values) {
            odoo::TemplateUse use{row[0].value_or(""), 0};
            const std::string comment = row[1].value_or("");
            if (comment.starts_with(kTemplateMark)) {
                try {
                    use.lastUsed = std::stoll(comment.substr(std::strlen(kTemplateMark)));
                } catch (const std::exception&) {
                }
            }
            found.push_back(std::move(use));
        }
        return found;
    }

private:
    std::unique_ptr<database::Database> db_;
};

// What one odoo-bin run left: its log read into a run, and the whole log.
struct OdooRun {
    odoo::TestRun run;
    Clock::duration untilFirstTest{};
};

// Runs odoo-bin with `args` as odoo in the project's container; its output
// goes to `logFile` and through the log reader as it comes.
Result<OdooRun> runOdooBin(incus::Client& client, const incus::Instance& instance, std::vector<std::string> args,
                           int logFile) {
    OdooRun result;
    StatusLine status;
    const auto began = Clock::now();
    odoo::LogReader reader([&](odoo::LogRecord&& record) {
        const bool hadTests = !result.run.started.empty();
        result.run.Observe(record);
        if (!hadTests && !result.run.started.empty()) result.untilFirstTest = Clock::now() - began;
        status.show(statusOf(result.run));
    });
    args.insert(args.begin(), kOdooBin);
    incus::ExecSpec shell{.Username = kOdooUser, .Cwd = "/opt/odoo", .Args = std::move(args)};
    int exitStatus = 0;
    auto pumped = host::PumpFrom(
        [&](int out) -> Status {
            auto ran = ShellCmdWithOutput(client, instance, shell, out);
            if (!ran && ran.error().exitStatus() != 0 && ran.error().message().empty()) {
                exitStatus = ran.error().exitStatus();
                return {};
            }
            return ran;
        },
        [&](std::string_view bytes) -> Status {
            for (std::string_view rest = bytes; !rest.empty();) {
                const ssize_t n = ::write(logFile, rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;  // the log file is a copy; the run goes on without it
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            reader.Feed(bytes);
            return {};
        });
    reader.Finish();
    status.clear();
    if (!pumped) return fail(pumped.error());
    result.run.exitStatus = exitStatus;
    return result;
}

std::vector<std::string> odooArgs(const config::OdooConfig& conf, const std::string& database) {
    std::vector<std::string> args = {"-c", kOdooConf, "-d", database, "--stop-after-init", "--no-http"};
    // A logfile in odoo.conf would take the log away from us.
    if (!conf.Logfile.empty()) args.push_back("--logfile=/dev/stderr");
    return args;
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ",")); }

// The last lines of a failed run's log, to show what went wrong.
std::string tailOf(const fs::path& log, std::size_t lines) {
    auto text = host::ReadRegularFile(log, 64 << 20);
    if (!text) return "";
    std::string_view all = *text;
    while (!all.empty() && all.back() == '\n') all.remove_suffix(1);
    std::size_t start = all.size();
    for (std::size_t seen = 0; start > 0 && seen < lines; --start) {
        if (all[start - 1] == '\n') ++seen;
        if (seen == lines) break;
    }
    return std::string(all.substr(start));
}

Result<host::Fd> openLog(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    host::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return fail(errorf("cannot write {}: {}", path.string(), std::strerror(errno)));
    return fd;
}

struct Template {
    std::string name;
    bool built = false;
};

// The template for `modules`, built now when the server has none.
Result<Template> ensureTemplate(TemplateServer& server, incus::Client& client, const incus::Instance& instance,
                                const Context& context, const std::string& name,
                                const std::vector<std::string>& modules, const fs::path& logPath) {
    auto exists = server.exists(name);
    if (!exists) return fail(oneLineError(exists.error(), "could not look for the template database"));
    if (*exists) return Template{name, false};

    ui::Step.Println(fmt::format("building the template database for {} (once for this set)", joined(modules)));
    const std::string building = odoo::TemplatePrefix(context.database.name) + "b" + randomHex(15);
    auto log = openLog(logPath);
    if (!log) return fail(log.error());
    auto args = odooArgs(context.odoo, building);
    args.insert(args.end(), {"-i", joined(modules)});
    auto ran = runOdooBin(client, instance, args, log->get());
    if (!ran || !ran->run.loadFailures.empty() || ran->run.exitStatus != 0) {
        (void)server.drop(building);
        if (!ran) return fail(contextError(ran.error(), "could not build the template database"));
        std::string why = ran->run.loadFailures.empty()
                              ? fmt::format("odoo-bin ended with status {}", ran->run.exitStatus)
                              : odoo::Verdict(ran->run);
        const std::string tail = tailOf(logPath, 15);
        if (!tail.empty()) fmt::print(stderr, "{}\n", tail);
        return fail(
            Error("could not build the template database: " + why).withHint("the whole log: " + logPath.string()));
    }
    if (auto sealed = server.seal(building, name); !sealed) {
        (void)server.drop(building);
        return fail(oneLineError(sealed.error(), "could not keep the template database"));
    }
    return Template{name, true};
}

// Drops the templates of the project beyond the limit, least recently used first.
void pruneTemplates(TemplateServer& server, const Context& context) {
    const std::int64_t limit =
        context.zun->Database.TestTemplates > 0 ? context.zun->Database.TestTemplates : config::kDefaultTestTemplates;
    const std::string prefix = odoo::TemplatePrefix(context.database.name);
    auto found = server.named(prefix);
    if (!found) return;
    std::vector<odoo::TemplateUse> templates;
    // Builds under way or left by a killed run ("<prefix>b...") are not templates.
    for (auto& use : *found) {
        if (use.name.size() == prefix.size() + 16 && use.name[prefix.size()] != 'b') templates.push_back(use);
    }
    for (const auto& name : odoo::TemplatesBeyond(templates, static_cast<std::size_t>(limit))) {
        if (auto dropped = server.drop(name); !dropped) {
            ui::Warning.Println(
                fmt::format("could not drop the old template database {}: {}", name, dropped.error().message()));
        }
    }
}

void printFailures(const odoo::TestRun& run) {
    if (run.failures.empty() && run.loadFailures.empty()) return;
    ui::Table table;
    table.Headers({"MODULE", "CLASS", "METHOD", "FAILURE"})
        .Styles(ui::StripedRows)
        .Border(ui::Style{ui::Color::Ansi256(99)});
    for (const auto& failure : run.failures) {
        const char* kind = failure.outcome == odoo::TestOutcome::Failed ? "FAIL" : "ERROR";
        table.Row({failure.test.module, failure.test.testClass, failure.test.method,
                   fmt::format("{} {}", kind, failure.firstLine)});
    }
    for (const auto& failed : run.loadFailures) table.Row({failed.module, "", "", "LOAD " + failed.reason});
    fmt::print(stderr, "{}\n", table.Render(STDERR_FILENO));
}

void printCounts(const odoo::TestRun& run, std::chrono::duration<double> elapsed) {
    const int tests = run.summary ? run.summary->tests : static_cast<int>(run.started.size());
    const int failed = run.summary ? run.summary->failed : run.Failed();
    const int errors = run.summary ? run.summary->errors : run.Errors();
    const std::string counts =
        fmt::format("{}, {} failed, {} error(s) in {:.1f} s", testCount(tests), failed, errors, elapsed.count());
    if (odoo::Verdict(run).empty()) {
        ui::Success.Println(counts);
    } else {
        ui::Info.Println(counts);
    }
}

// The JUnit report when asked for, the table of failures (or, when a run
// failed without any, the end of its log) and the counts.
Status report(const odoo::TestRun& run, std::chrono::duration<double> elapsed, const std::string& junit,
              const fs::path& logPath) {
    if (!junit.empty()) {
        if (auto written = host::WriteFileAtomic(junit, odoo::JUnitReport(run, elapsed), 0644); !written) {
            return fail(contextError(written.error(), "could not write the JUnit report"));
        }
    }
    printFailures(run);
    if (!odoo::Verdict(run).empty() && run.failures.empty() && run.loadFailures.empty()) {
        const std::string tail = tailOf(logPath, 10);
        if (!tail.empty()) fmt::print(stderr, "{}\n", tail);
    }
    printCounts(run, elapsed);
    return {};
}

Status runTests(const App& app, const Invocation& inv) {
    const auto began = Clock::now();
    const Place place = placeOf(*app.zun);
    if (place.project.empty()) return fail(app.NotInProject);
    // A report named from where the command was given goes there.
    std::string junit = inv.getString("junit");
    if (!junit.empty()) junit = fs::absolute(junit).string();
    // The project's commands work from its directory.
    if (::chdir(place.project.c_str()) != 0) {
        return fail(errorf("cannot enter {}: {}", place.project.string(), std::strerror(errno)));
    }
    auto resolved = project::Resolve(*app.zun, {true, app.NotInProject}, Needs::Database | Needs::Daemon);
    if (!resolved) return fail(resolved.error());
    Context& context = *resolved;
    for (const std::string& problem : context.odoo.Problems) ui::Warning.Println(problem);
    if (auto named = context.database.Named(); !named) return fail(named.error());

    auto modules = modulesAsked(inv, place.addon);
    if (!modules) return fail(modules.error());

    // What the template holds: the dependencies of the modules under test.
    auto zuns = config::LoadZunsConfig(place.project);
    if (!zuns) return fail(wrap(zuns.error(), "could not load project config {}", zuns.error()));
    const fs::path checkouts = fs::path(context.zun->Dirs.Repo) / zuns->Odoo.Version;
    auto commit = odoo::HeadCommit(checkouts / "odoo");
    if (!commit) {
        ui::Warning.Println("cannot read the Odoo checkout's commit; templates are kept by module set only");
        commit = std::string("unknown");
    }
    const auto folders = hostAddonFolders(context.odoo.AddonsPath, place.project, checkouts);
    const auto needed = odoo::DependenciesOf(*modules, odoo::FindAddons(folders));
    const bool demo = demoWanted(context.odoo);

    incus::Client& client = context.Daemon();
    auto instance = incus::GetInstance(client, context.dir.name);
    if (!instance) return fail(contextError(instance.error(), "could not get odoo instance"));
    if (instance->State != "RUNNING") return fail(Error(instance->Name + " stopped, please start"));

    database::Database maintenance = context.database.server;
    maintenance.Database = "postgres";
    auto opened = database::OpenDatabase(maintenance);
    if (!opened) return fail(oneLineError(opened.error(), "could not reach the database server"));
    TemplateServer server(std::move(*opened));

    const fs::path logPath = place.project / ".zun" / "test.log";
    const std::string templateName = odoo::TemplateName(context.database.name, *commit, needed.modules, demo);
    auto chosen = ensureTemplate(server, client, *instance, context, templateName, needed.modules, logPath);
    if (!chosen) return fail(chosen.error());
    if (!chosen->built) ui::Info.Println("using the template database " + templateName);

    const std::string testDatabase = context.database.name.substr(0, 63 - 18) + "_test_" + randomHex(12);
    const auto copying = Clock::now();
    if (auto copied = server.copy(templateName, testDatabase); !copied) {
        return fail(oneLineError(copied.error(), "could not create the test database"));
    }
    const std::chrono::duration<double> copyTime = Clock::now() - copying;
    ui::Step.Println(
        fmt::format("testing {} on {} (ready in {:.2f} s)", joined(*modules), testDatabase, copyTime.count()));
    (void)server.markUsed(templateName);

    auto log = openLog(logPath);
    if (!log) {
        (void)server.drop(testDatabase);
        return fail(log.error());
    }
    auto args = odooArgs(context.odoo, testDatabase);
    args.insert(args.end(), {"-i", joined(*modules), "--test-enable"});
    if (const std::string tags = inv.getString("tags"); !tags.empty()) args.push_back("--test-tags=" + tags);
    const auto odooStarted = Clock::now();
    auto ran = runOdooBin(client, *instance, args, log->get());
    const std::chrono::duration<double> elapsed = Clock::now() - began;

    // The result is shown first; dropping a database makes the server write a checkpoint.
    Status reported = ran ? report(ran->run, elapsed, junit, logPath) : Status{};
    if (ran && inv.getBool("json")) {
        auto json = odoo::ToJSON(ran->run, elapsed);
        json["database"] = testDatabase;
        json["template"] = templateName;
        json["template_built"] = chosen->built;
        json["database_ready_seconds"] = copyTime.count();
        json["first_test_seconds"] = std::chrono::duration<double>(odooStarted - began + ran->untilFirstTest).count();
        json["log"] = logPath.string();
        fmt::print(stdout, "{}\n", json.dump(2));
        std::fflush(stdout);
    }
    if (inv.getBool("keep-db")) {
        ui::Info.Println("kept the test database " + testDatabase);
    } else if (auto dropped = server.drop(testDatabase); !dropped) {
        ui::Warning.Println(
            fmt::format("could not drop the test database {}: {}", testDatabase, dropped.error().message()));
    }
    pruneTemplates(server, context);
    if (!ran) return fail(contextError(ran.error(), "could not run odoo-bin"));
    if (!reported) return reported;

    const std::string verdict = odoo::Verdict(ran->run);
    if (verdict.empty()) return {};
    return fail(Error(verdict).withHint("the whole log: " + logPath.string()));
}

}  // namespace

Command testCmd(App& app) {
    return Command{
        .Use = "test [MODULE...]",
        .Short = "Run the tests of Odoo modules on a throw-away database",
        .Long =
            "Install the modules on a database copied from a cached template of their dependencies and run their "
            "tests; without a module, the add-on of the working directory. Failing and erroring tests are "
            "listed at the end; the exit status is non-zero when any test fails, a module cannot be loaded, or "
            "no test ran.",
        .GroupID = "project",
        .Args = anyArgs(),
        .Flags = {stringFlag("tags", 0, "", "Select the tests with Odoo's --test-tags SPEC"),
                  boolFlag("keep-db", 0, false, "Keep the test database afterwards"),
                  stringFlag("junit", 0, "", "Write a JUnit report to FILE"),
                  boolFlag("json", 0, false, "Print the result as JSON on standard output")},
        .Run = [&app](const Invocation& inv) { return runTests(app, inv); },
    };
}

}  // namespace zun::cli
