// image build | list: the images zun runs, built through the daemon from
// public distribution bases (src/image), and what the daemon holds of them.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "cli/builders.hpp"
#include "config/branches.hpp"
#include "config/json.hpp"
#include "config/zunsconf.hpp"
#include "host/text.hpp"
#include "image/build.hpp"
#include "image/recipe.hpp"
#include "incus/images.hpp"
#include "odoo/discovery.hpp"
#include "project/context.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTailLines = 25;

fs::path cacheDir() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && *cache == '/') return fs::path(cache) / "zun" / "images";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".cache" / "zun" / "images";
}

image::RecipeSettings recipeSettings(const App& app) {
    return {.databaseImage = app.zun->Database.Image, .databaseVersion = app.zun->Database.Version};
}

// The images the configured projects' versions and the database server need.
std::vector<std::string> neededAliases(const App& app) {
    std::set<std::string> needed;
    if (auto projects = odoo::ListProjects(app.zun->Dirs.Project)) {
        for (const auto& project : *projects) {
            auto zuns = config::LoadZunsConfig(fs::path(app.zun->Dirs.Project) / project);
            if (zuns && !zuns->Odoo.Version.empty()) needed.insert(config::ImageName(zuns->Odoo.Version));
        }
    }
    if (!app.zun->Database.Image.empty()) needed.insert(app.zun->Database.Image);
    return {needed.begin(), needed.end()};
}

// Ctrl-C, termination and hang-up during a build write to a pipe the build
// watches, so that it removes its builder before the program ends.
int g_cancel_write = -1;

extern "C" void requestCancel(int) {
    if (g_cancel_write >= 0) {
        char byte = 1;
        [[maybe_unused]] auto written = ::write(g_cancel_write, &byte, 1);
    }
}

class CancelOnSignals {
public:
    CancelOnSignals() {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_ = fds[0];
        g_cancel_write = fds[1];
        struct sigaction action {};
        action.sa_handler = requestCancel;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    }
    ~CancelOnSignals() {
        if (read_ < 0) return;
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
        ::close(g_cancel_write);
        g_cancel_write = -1;
        ::close(read_);
    }
    CancelOnSignals(const CancelOnSignals&) = delete;
    CancelOnSignals& operator=(const CancelOnSignals&) = delete;
    int fd() const { return read_; }

private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    int read_ = -1;
    std::array<struct sigaction, 3> previous_{};
};

image::BuildEvents printedEvents(bool verbose) {
    image::BuildEvents events;
    events.begin = [](std::string_view step) { ui::Step.PrintFormatted("{} ...", step); };
    events.done = [](std::string_view step, std::chrono::duration<double> took) {
        ui::SubStep.PrintFormatted("{} done in {:.1f}s", step, took.count());
    };
    if (verbose) {
        events.output = [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        };
    }
    events.note = [](std::string_view text) { ui::Info.Println(std::string(text)); };
    return events;
}

struct BuildFlags {
    std::string from;
    std::string as;
    std::string aptProxy;
    std::string pgdgUrl;
    bool force = false;
    bool verbose = false;
};

Status buildOne(incus::Client& client, const image::Recipe& recipe, const BuildFlags& flags, int cancelFd) {
    std::string target = flags.as.empty() ? recipe.alias : flags.as;
    auto base = image::ParseBase(flags.from.empty() ? recipe.defaultBase : flags.from);
    if (!base) return fail(base.error());
    auto hash = image::RecipeHash(recipe);
    if (!hash) return fail(hash.error());
    auto lock = image::AliasLock::Take(cacheDir() / (target + ".lock"), target);
    if (!lock) return fail(lock.error());

    image::BuildPlan plan{.recipe = recipe,
                          .hash = *hash,
                          .target = target,
                          .base = *base,
                          .aptProxy = flags.aptProxy,
                          .pgdgUrl = flags.pgdgUrl,
                          .force = flags.force,
                          .log = cacheDir() / (target + ".log")};
    ui::Step.PrintFormatted("Building {} from {} (recipe {})", target, base->text, hash->substr(0, 12));
    image::Cancel cancel(cancelFd);
    auto started = std::chrono::steady_clock::now();
    auto built = image::Build(client, plan, printedEvents(flags.verbose), cancel);
    if (!built) {
        if (built.error().is(image::ErrInterrupted)) {
            return fail(errorf("build of {} interrupted: the builder is removed, {} is unchanged", target, target));
        }
        if (!flags.verbose) {
            std::string tail = image::LogTail(plan.log, kTailLines);
            if (!tail.empty()) fmt::print(stderr, "--- last lines of {}\n{}---\n", plan.log.string(), tail);
        }
        return fail(wrap(built.error(), "building {} failed at {} (log: {}); {} is unchanged", target, built.error(),
                         plan.log.string(), target));
    }
    if (!built->built) {
        ui::Success.PrintFormatted("{} is up to date (use --force to rebuild)", target);
        return {};
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ui::Success.PrintFormatted("{} built in {:.0f}s: image {}", target, seconds, built->fingerprint.substr(0, 12));
    return {};
}

Status imageBuild(const App& app, Context& context, const Invocation& inv) {
    BuildFlags flags{.from = inv.getString("from"),
                     .as = inv.getString("as"),
                     .aptProxy = inv.getString("apt-proxy"),
                     .pgdgUrl = inv.getString("pgdg-url"),
                     .force = inv.getBool("force"),
                     .verbose = inv.getBool("verbose")};
    if (flags.pgdgUrl.empty()) {
        if (const char* url = std::getenv("ZUN_PGDG_URL")) flags.pgdgUrl = url;
    }
    std::vector<std::string> aliases = inv.args;
    if (inv.getBool("all")) {
        if (!aliases.empty()) return fail(errorf("--all builds every image: name no alias with it"));
        for (const auto& buildable : image::BuildableImages()) aliases.push_back(buildable.alias);
    } else if (aliases.empty()) {
        aliases = neededAliases(app);
        if (aliases.empty()) return fail(errorf("no image to build: name one, or use --all"));
    }
    if (!flags.as.empty() && aliases.size() != 1) return fail(errorf("--as takes exactly one image to build"));

    // Every alias is checked before anything is built.
    std::vector<image::Recipe> recipes;
    for (const auto& alias : aliases) {
        auto recipe = image::RecipeFor(app.EmbedFS, alias, recipeSettings(app));
        if (!recipe) return fail(recipe.error());
        recipes.push_back(std::move(*recipe));
    }
    if (!flags.from.empty()) {
        if (auto base = image::ParseBase(flags.from); !base) return fail(base.error());
    }
    if (!flags.aptProxy.empty()) {
        if (auto reachable = image::CheckProxy(flags.aptProxy); !reachable) return fail(reachable.error());
    }
    incus::Client& client = context.Daemon();
    if (auto connected = client.Connect(); !connected) {
        return fail(wrap(connected.error(), "failed to connect to incus: {}", connected.error()));
    }
    CancelOnSignals cancel;
    for (const auto& recipe : recipes) {
        if (auto built = buildOne(client, recipe, flags, cancel.fd()); !built) return built;
    }
    return {};
}

// "3d", "5h", "12m" since an RFC 3339 time; "" when it cannot be read.
std::string ageOf(const std::string& rfc3339) {
    std::tm when{};
    if (::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &when) == nullptr) return "";
    std::time_t then = ::timegm(&when);
    auto seconds = std::difftime(std::time(nullptr), then);
    if (seconds < 0) seconds = 0;
    if (seconds >= 86400) return fmt::format("{:.0f}d", seconds / 86400);
    if (seconds >= 3600) return fmt::format("{:.0f}h", seconds / 3600);
    return fmt::format("{:.0f}m", seconds / 60);
}

Status imageList(const App& app, Context& context, const Invocation& inv) {
    std::vector<std::string> aliases;
    for (const auto& known : config::Images()) aliases.push_back(known.Name);
    if (!app.zun->Database.Image.empty() && std::ranges::find(aliases, app.zun->Database.Image) == aliases.end())
        aliases.push_back(app.zun->Database.Image);
    incus::Client& client = context.Daemon();
    if (auto connected = client.Connect(); !connected) {
        return fail(wrap(connected.error(), "failed to connect to incus: {}", connected.error()));
    }
    auto images = incus::ListImages(client);
    if (!images) return fail(wrap(images.error(), "cannot list the daemon's images: {}", images.error()));

    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& alias : aliases) {
        nlohmann::ordered_json row = {{"alias", alias}, {"present", false},     {"origin", ""},
                                      {"recipe", ""},   {"current_recipe", ""}, {"up_to_date", nullptr},
                                      {"size", 0},      {"uploaded_at", ""},    {"fingerprint", ""}};
        std::string current;
        if (auto recipe = image::RecipeFor(app.EmbedFS, alias, recipeSettings(app))) {
            if (auto hash = image::RecipeHash(*recipe)) current = *hash;
        }
        row["current_recipe"] = current;
        for (const auto& image : *images) {
            if (std::ranges::find(image.aliases, alias) == image.aliases.end()) continue;
            auto recipe = image.properties.find(image::kPropRecipe);
            std::string stored = recipe == image.properties.end() ? "" : recipe->second;
            row["present"] = true;
            row["origin"] = stored.empty() ? "downloaded" : "built";
            row["recipe"] = stored;
            if (!current.empty() && !stored.empty()) row["up_to_date"] = stored == current;
            row["size"] = image.size;
            row["uploaded_at"] = image.uploadedAt;
            row["fingerprint"] = image.fingerprint;
        }
        rows.push_back(row);
    }
    if (inv.getBool("json")) {
        auto text = config::EncodeIndented(rows);
        if (!text) return fail(text.error());
        fmt::print("{}\n", *text);
        return {};
    }
    fmt::print("{:<16} {:<11} {:<10} {:<12} {:>10} {}\n", "ALIAS", "ORIGIN", "RECIPE", "STATE", "SIZE", "AGE");
    for (const auto& row : rows) {
        if (!row["present"].get<bool>()) {
            fmt::print("{:<16} {:<11} {:<10} {:<12} {:>10} {}\n", row["alias"].get<std::string>(), "missing", "-", "-",
                       "-", "-");
            continue;
        }
        std::string state = row["up_to_date"].is_null()     ? "-"
                            : row["up_to_date"].get<bool>() ? "up to date"
                                                            : "outdated";
        std::string recipe = row["recipe"].get<std::string>().substr(0, 8);
        fmt::print("{:<16} {:<11} {:<10} {:<12} {:>10} {}\n", row["alias"].get<std::string>(),
                   row["origin"].get<std::string>(), recipe.empty() ? "-" : recipe, state,
                   host::HumanSize(row["size"].get<std::uint64_t>()), ageOf(row["uploaded_at"].get<std::string>()));
    }
    return {};
}

}  // namespace

Command imageCmd(App& app) {
    Command group{.Use = "image", .Short = "Build and list the images zun runs", .GroupID = "image"};
    group.add(Command{
        .Use = "build [ALIAS...]",
        .Short = "Build images from public distribution bases",
        .Long = "Builds each named image (odoo-jammy, odoo-noble, pgdg-trixie or the configured Database.Image)\n"
                "through the Incus daemon: a builder instance is launched from the base, provisioned by the\n"
                "image's recipe, stopped and published, and the alias moves to the new image only then.\n"
                "With no alias, builds the images the configured projects and the database server need.",
        .Args = anyArgs(),
        .Flags =
            {
                boolFlag("all", 0, false, "build odoo-jammy, odoo-noble and pgdg-trixie"),
                stringFlag("from", 0, "", "base image as REMOTE:ALIAS, or an alias of the daemon's own store"),
                stringFlag("as", 0, "", "publish under this alias instead"),
                stringFlag("apt-proxy", 0, "", "apt proxy URL the builder fetches packages through"),
                stringFlag("pgdg-url", 0, "",
                           "the PostgreSQL apt repository, for versions the distribution lacks ($ZUN_PGDG_URL)"),
                boolFlag("force", 'f', false, "rebuild even when recipe and base are unchanged"),
                boolFlag("verbose", 'v', false, "show the build's output as it runs"),
            },
        .Run = inContext(app, Needs::Daemon, imageBuild),
    });
    group.add(Command{
        .Use = "list",
        .Aliases = {"ls"},
        .Short = "List the images zun knows and their state",
        .Args = exactArgs(0),
        .Flags = {boolFlag("json", 0, false, "print JSON")},
        .Run = inContext(app, Needs::Daemon, imageList),
    });
    return group;
}

}  // namespace zun::cli
