#include "odoo/discovery.hpp"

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

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/odoo_discovery_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void dirs(const Names& names) {
        for (const auto& name : names) fs::create_directories(dir_ / name);
    }
    void file(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

    fs::path dir_;
};

TEST_F(DiscoveryTest, BranchCodesAreCatalogueDirectoriesNewestFirst) {
    dirs({"17.0", "18.0", "saas-18.1", "18.1", "odoo", "15.4", "19.1", "17", "16.0.bak"});
    file("19.0");
    fs::create_directory_symlink(dir_ / "18.0", dir_ / "16.0");
    auto codes = ListBranchCodes(dir_);
    ASSERT_TRUE(codes.has_value()) << codes.error().message();
    EXPECT_EQ(*codes, (Names{"18.1", "18.0", "17.0", "15.4"}));
}

TEST_F(DiscoveryTest, ProjectsAreDirectoriesWithoutReservedNames) {
    dirs({"shop", "backups", "acme", "enterprise", "odoo", "Odoo", ".hidden"});
    file("notes");
    fs::create_directory_symlink(dir_ / "shop", dir_ / "linked");
    auto projects = ListProjects(dir_);
    ASSERT_TRUE(projects.has_value()) << projects.error().message();
    EXPECT_EQ(*projects, (Names{".hidden", "Odoo", "acme", "shop"}));
}

TEST_F(DiscoveryTest, EmptyDirectoriesGiveNoNames) {
    EXPECT_EQ(ListBranchCodes(dir_).value(), Names{});
    EXPECT_EQ(ListProjects(dir_).value(), Names{});
}

TEST_F(DiscoveryTest, MissingDirectoryIsAnErrorNamingIt) {
    const fs::path missing = dir_ / "missing";
    for (auto result : {ListBranchCodes(missing), ListProjects(missing)}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "open " + missing.string() + ": No such file or directory");
    }
}

}  // namespace
}  // namespace zun::odoo
