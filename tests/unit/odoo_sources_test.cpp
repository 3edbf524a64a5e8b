#include "odoo/sources.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::odoo {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class SourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/odoo_sources_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST(Sources, NeededReposFollowTheEdition) {
    struct Case {
        std::string code, edition;
        Names needed;
    };
    const std::vector<Case> cases = {
        {"17.0", "enterprise", {"odoo", "enterprise", "design-themes", "industry"}},
        {"17.0", "community", {"odoo", "design-themes"}},
        {"15.2", "enterprise", {"odoo", "enterprise", "design-themes"}},
        {"15.2", "community", {"odoo", "design-themes"}},
        // An edition the project file leaves empty runs as community does.
        {"18.0", "", {"odoo", "design-themes"}},
        {"12.0", "enterprise", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(NeededRepos(c.code, c.edition), c.needed) << c.code << " " << c.edition;
}

TEST(Sources, OnlyOdooItselfCannotBeSkipped) {
    for (const char* repo : {"enterprise", "design-themes", "industry"}) EXPECT_TRUE(CanSkip(repo)) << repo;
    for (const char* repo : {"odoo", "themes", "", "../odoo"}) EXPECT_FALSE(CanSkip(repo)) << repo;
}

TEST_F(SourcesTest, MissingCheckoutsAreThoseWithoutGitAndLackingOnesWithoutDirectory) {
    fs::create_directories(dir_ / "17.0" / "odoo" / ".git");
    std::ofstream(dir_ / "17.0" / "design-themes" / ".git");  // no directory: not there
    fs::create_directories(dir_ / "17.0" / "industry");       // a directory without .git
    EXPECT_EQ(MissingCheckouts(dir_, "17.0"), (Names{"enterprise", "design-themes", "industry"}));
    EXPECT_EQ(MissingCheckouts(dir_, "18.0"), (Names{"odoo", "enterprise", "design-themes", "industry"}));
    // Mounting needs the directory only.
    EXPECT_EQ(LackingCheckouts(dir_, "17.0", "enterprise"), (Names{"enterprise", "design-themes"}));
    EXPECT_EQ(LackingCheckouts(dir_, "17.0", "community"), (Names{"design-themes"}));
}

TEST_F(SourcesTest, WorktreeOfStoreMeansAGitFileNamingADirectoryInsideTheStores) {
    const fs::path stores = StoreRoot(dir_);
    EXPECT_EQ(stores, dir_ / ".store");
    EXPECT_EQ(StorePath(dir_, "odoo"), dir_ / ".store" / "odoo.git");
    fs::create_directories(stores);
    struct Case {
        std::string name, gitFile;
        bool worktree;
    };
    const std::vector<Case> cases = {
        {"linked", "gitdir: " + stores.string() + "/odoo.git/worktrees/17.0\n", true},
        {"elsewhere", "gitdir: /srv/other.git/worktrees/17.0\n", false},
        {"prefix", "gitdir: " + stores.string() + "-old/odoo.git/worktrees/17.0\n", false},
        {"plain", "", false},
    };
    for (const auto& c : cases) {
        const fs::path checkout = dir_ / "17.0" / c.name;
        fs::create_directories(checkout);
        if (c.gitFile.empty()) {
            fs::create_directory(checkout / ".git");
        } else {
            std::ofstream(checkout / ".git") << c.gitFile;
        }
        EXPECT_EQ(IsWorktreeOfStore(dir_, checkout), c.worktree) << c.name;
    }
}

}  // namespace
}  // namespace zun::odoo
