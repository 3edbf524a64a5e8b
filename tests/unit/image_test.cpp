// Image recipes, their hash, base references, the proxy check, the build
// lock and the log tail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/templates.hpp"
#include "image/build.hpp"
#include "image/recipe.hpp"

using namespace zun;
using namespace zun::image;
namespace fs = std::filesystem;

namespace {

const RecipeSettings kSettings{.databaseImage = "pg-e2e", .databaseVersion = 15};

Recipe recipeFor(std::string_view alias, const RecipeSettings& settings = kSettings) {
    auto recipe = RecipeFor(config::EmbedFS(), alias, settings);
    EXPECT_TRUE(recipe) << alias << ": " << (recipe ? "" : recipe.error().message());
    return recipe ? *recipe : Recipe{};
}

fs::path tempDir() {
    char pattern[] = "/tmp/zun-image-test-XXXXXX";
    return fs::path(::mkdtemp(pattern));
}

// Runs `sh` on `script` in `dir`; returns the exit status.
int runShell(const std::string& script, const fs::path& dir) {
    fs::path file = dir / "script.sh";
    std::ofstream(file) << script;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::chdir(dir.c_str());
        ::execl("/bin/sh", "sh", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Recipe, EachAliasGetsItsKindBaseAndSettings) {
    struct Case {
        std::string alias;
        Kind kind;
        std::string base;
        std::vector<std::string> environment;
    };
    const Case cases[] = {
        {"odoo-jammy", Kind::Project, "images:ubuntu/22.04", {}},
        {"odoo-noble", Kind::Project, "images:ubuntu/24.04", {}},
        {"pgdg-trixie", Kind::Database, "images:debian/13", {"ZUN_PG_VERSION=15"}},
        {"pg-e2e", Kind::Database, "images:debian/13", {"ZUN_PG_VERSION=15"}},
    };
    for (const auto& c : cases) {
        Recipe recipe = recipeFor(c.alias);
        EXPECT_EQ(recipe.alias, c.alias);
        EXPECT_EQ(recipe.kind, c.kind) << c.alias;
        EXPECT_EQ(recipe.defaultBase, c.base) << c.alias;
        EXPECT_EQ(recipe.environment, c.environment) << c.alias;
    }
}

TEST(Recipe, RefusesAliasesZunNeverRunsWithOneClearLine) {
    struct Case {
        std::string alias;
        RecipeSettings settings;
        std::string message;
    };
    const Case cases[] = {
        {"odoo-jammy-db", kSettings,
         "odoo-jammy-db is only downloaded (zun baseupdate), never run: zun builds no recipe for it"},
        {"odoo-noble-db", kSettings,
         "odoo-noble-db is only downloaded (zun baseupdate), never run: zun builds no recipe for it"},
        {"nosuch", kSettings,
         "unknown image nosuch: zun builds odoo-jammy, odoo-noble, pgdg-trixie and the database server's image "
         "(Database.Image)"},
        {"pgdg-trixie", RecipeSettings{.databaseImage = "pgdg-trixie", .databaseVersion = 0},
         "cannot build pgdg-trixie: Database.Version is not set in zun.yaml"},
    };
    for (const auto& c : cases) {
        auto recipe = RecipeFor(config::EmbedFS(), c.alias, c.settings);
        ASSERT_FALSE(recipe) << c.alias;
        EXPECT_EQ(recipe.error().message(), c.message);
        EXPECT_EQ(recipe.error().message().find('\n'), std::string::npos);
    }
}

TEST(Recipe, ScriptsAreValidShell) {
    fs::path dir = tempDir();
    for (auto alias : {"odoo-jammy", "pgdg-trixie"}) {
        Recipe recipe = recipeFor(alias);
        ASSERT_TRUE(recipe.script.starts_with("#!/bin/sh\n")) << alias;
        // sh -n parses the whole script without running it.
        EXPECT_EQ(runShell("exec sh -n /dev/stdin <<'ZUN_TEST_END'\n" + recipe.script + "ZUN_TEST_END\n", dir), 0)
            << alias;
    }
    fs::remove_all(dir);
}

TEST(Recipe, ProjectScriptRecreatesItsFilesExactly) {
    Recipe recipe = recipeFor("odoo-jammy");
    config::EmbedFS fs_set;
    fs::path dir = tempDir();
    // Only the part that writes the files, with their directory moved here.
    std::string script = recipe.script.substr(0, recipe.script.find("# Shared by the image recipes"));
    std::string recipeDir(kRecipeDir);
    for (std::size_t at; (at = script.find(recipeDir)) != std::string::npos;)
        script.replace(at, recipeDir.size(), (dir / "recipe").string());
    ASSERT_EQ(runShell(script, dir), 0);
    for (auto [name, executable] : {std::pair{"zuns", true}, std::pair{"odoo.service", false}}) {
        std::ifstream in(dir / "recipe" / name);
        std::string written{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(written, std::string(*fs_set.Lookup("images/" + std::string(name)))) << name;
        bool isExecutable =
            (fs::status(dir / "recipe" / name).permissions() & fs::perms::owner_exec) != fs::perms::none;
        EXPECT_EQ(isExecutable, executable) << name;
    }
    fs::remove_all(dir);
}

TEST(Recipe, AFileHoldingTheEndLineIsRefused) {
    auto files = std::map<std::string, std::string, std::less<>>();
    for (const auto& name : config::EmbedFS().Names()) files[name] = std::string(*config::EmbedFS().Lookup(name));
    files["images/zuns"] += std::string(kFileEnd) + "\n";
    auto recipe = RecipeFor(config::EmbedFS(files), "odoo-noble", kSettings);
    ASSERT_FALSE(recipe);
    EXPECT_EQ(recipe.error().message(), "the image recipe file zuns holds the line ZUN_RECIPE_FILE_END");
}

TEST(RecipeHash, FollowsTheScriptAndTheSettings) {
    Recipe jammy = recipeFor("odoo-jammy");
    Recipe noble = recipeFor("odoo-noble");
    Recipe pg15 = recipeFor("pgdg-trixie");
    Recipe pg16 = recipeFor("pgdg-trixie", RecipeSettings{.databaseImage = "", .databaseVersion = 16});
    Recipe changed = jammy;
    changed.script += "true\n";
    auto hash = [](const Recipe& r) {
        auto h = RecipeHash(r);
        EXPECT_TRUE(h);
        return h ? *h : std::string();
    };
    EXPECT_EQ(hash(jammy).size(), 64u);
    EXPECT_EQ(hash(jammy), hash(noble));  // one recipe, two bases
    EXPECT_NE(hash(jammy), hash(changed));
    EXPECT_NE(hash(pg15), hash(pg16));
    EXPECT_NE(hash(jammy), hash(pg15));
    // The boundary between script and settings counts.
    Recipe a{.alias = "a", .kind = Kind::Database, .defaultBase = "", .script = "x", .environment = {"y"}};
    Recipe b{.alias = "a", .kind = Kind::Database, .defaultBase = "", .script = "xy", .environment = {}};
    EXPECT_NE(hash(a), hash(b));
}

TEST(ParseBase, RemotesAndLocalAliases) {
    struct Case {
        std::string text;
        std::string remote;
        std::string alias;
        bool server;
    };
    const Case cases[] = {
        {"images:ubuntu/22.04", "images", "ubuntu/22.04", true},
        {"e2e-base", "", "e2e-base", false},
        {"local:e2e-base", "", "e2e-base", false},
    };
    for (const auto& c : cases) {
        auto base = ParseBase(c.text);
        ASSERT_TRUE(base) << c.text;
        EXPECT_EQ(base->remote, c.remote);
        EXPECT_EQ(base->alias, c.alias);
        EXPECT_EQ(base->text, c.text);
        EXPECT_EQ(!base->server.empty(), c.server) << c.text;
    }
    const std::pair<std::string, std::string> bad[] = {
        {"ubuntu:22.04", "unknown remote \"ubuntu\" in --from ubuntu:22.04 (known: images, local)"},
        {"images:", "--from images:: no image alias after the remote"},
    };
    for (const auto& [text, message] : bad) {
        auto base = ParseBase(text);
        ASSERT_FALSE(base) << text;
        EXPECT_EQ(base.error().message(), message);
    }
}

TEST(BuilderName, IsAValidInstanceName) {
    EXPECT_EQ(BuilderName("odoo-jammy"), "zun-build-odoo-jammy");
    EXPECT_EQ(BuilderName("pg.e2e_x"), "zun-build-pg-e2e-x");
    EXPECT_EQ(BuilderName(std::string(100, 'a')).size(), 63u);
}

TEST(CheckProxy, ConnectsOrSaysWhyNot) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    EXPECT_TRUE(CheckProxy(fmt::format("http://127.0.0.1:{}/", port)));
    ::close(listener);  // nothing listens there now

    auto refused = CheckProxy(fmt::format("http://127.0.0.1:{}", port));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("apt proxy http://127.0.0.1:{} is unreachable: Connection refused", port));
    auto invalid = CheckProxy("https://127.0.0.1:3142");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "invalid apt proxy URL https://127.0.0.1:3142: it must start with http://");
}

TEST(AliasLock, ASecondBuildOfTheAliasIsRefusedUntilTheFirstEnds) {
    fs::path dir = tempDir();
    {
        auto first = AliasLock::Take(dir / "locks" / "odoo-jammy.lock", "odoo-jammy");
        ASSERT_TRUE(first) << first.error().message();
        auto second = AliasLock::Take(dir / "locks" / "odoo-jammy.lock", "odoo-jammy");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "a build of odoo-jammy is already running");
        EXPECT_TRUE(AliasLock::Take(dir / "locks" / "odoo-noble.lock", "odoo-noble"));
    }
    EXPECT_TRUE(AliasLock::Take(dir / "locks" / "odoo-jammy.lock", "odoo-jammy"));
    fs::remove_all(dir);
}

TEST(LogTail, KeepsTheLastLines) {
    fs::path dir = tempDir();
    std::ofstream(dir / "log") << "one\ntwo\nthree\nfour";
    EXPECT_EQ(LogTail(dir / "log", 2), "three\nfour\n");
    EXPECT_EQ(LogTail(dir / "log", 10), "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(LogTail(dir / "missing", 3), "");
    fs::remove_all(dir);
}

TEST(Cancel, FiresOnceThePipeIsWrittenAndStaysFired) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    Cancel cancel(fds[0]);
    EXPECT_FALSE(cancel.requested());
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(cancel.requested());
    char byte;
    EXPECT_EQ(::read(fds[0], &byte, 1), -1);  // drained
    EXPECT_TRUE(cancel.requested());
    EXPECT_FALSE(Cancel().requested());
    ::close(fds[0]);
    ::close(fds[1]);
}
