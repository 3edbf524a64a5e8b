#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "config/branches.hpp"

namespace zun::config {

void PrintTo(const Branch& row, std::ostream* os) {
    *os << "{" << row.Repo << ", " << row.Main << ", " << row.Code << ", " << row.Branch << "}";
}

namespace {

using Strings = std::vector<std::string>;

TEST(Catalogue, HasSeventySixRowsInOrder) {
    const auto rows = getBranches();
    ASSERT_EQ(rows.size(), 76u);
    std::map<std::string, int> per_major;
    for (const auto& row : rows) {
        ++per_major[row.Main];
        EXPECT_EQ(row.Main, row.Code.substr(0, 2) + ".0") << row.Code;
        EXPECT_EQ(row.Branch, row.Code.ends_with(".0") ? row.Code : "saas-" + row.Code) << row.Code;
    }
    EXPECT_EQ(per_major,
              (std::map<std::string, int>{{"15.0", 16}, {"16.0", 16}, {"17.0", 20}, {"18.0", 20}, {"19.0", 4}}));
    EXPECT_EQ(rows.front(), (Branch{"odoo", "15.0", "15.0", "15.0"}));
    EXPECT_EQ(rows[3], (Branch{"odoo", "15.0", "15.1", "saas-15.1"}));
    EXPECT_EQ(rows.back(), (Branch{"industry", "19.0", "19.0", "19.0"}));
}

TEST(Catalogue, CopiesAreIndependent) {
    auto mine = getBranches();
    mine[0].Repo = "changed";
    mine.clear();
    EXPECT_EQ(getBranches().size(), 76u);
    EXPECT_EQ(getBranches()[0].Repo, "odoo");
}

TEST(Catalogue, VersionLists) {
    EXPECT_EQ(GetAvailableBranches(), (Strings{"15.0", "16.0", "17.0", "18.0", "19.0"}));
    const Strings all = GetAllAvailableBranches();
    ASSERT_EQ(all.size(), 21u);
    EXPECT_EQ(all.front(), "15.0");
    EXPECT_EQ(all[4], "15.4");
    EXPECT_EQ(all.back(), "19.0");
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(Catalogue, GetVersionMatchesCodesExactly) {
    const auto v150 = GetVersion("15.0");
    ASSERT_EQ(v150.size(), 3u);
    for (const auto& row : v150) EXPECT_EQ(row.Branch, "15.0");
    EXPECT_EQ(v150[2].Repo, "design-themes");

    const auto v154 = GetVersion("15.4");
    ASSERT_EQ(v154.size(), 4u);
    for (const auto& row : v154) EXPECT_EQ(row.Branch, "saas-15.4");
    EXPECT_EQ(v154[3].Repo, "industry");

    for (const std::string code : {"20.0", "17", "", " 17.0", "17.0 "}) {
        EXPECT_TRUE(GetVersion(code).empty()) << "'" << code << "'";
    }
}

TEST(Catalogue, VersionReposAreSorted) {
    EXPECT_EQ(GetVersionRepos("18.0"), (Strings{"design-themes", "enterprise", "industry", "odoo"}));
    EXPECT_EQ(GetVersionRepos("16.1"), (Strings{"design-themes", "enterprise", "odoo"}));
    EXPECT_EQ(GetVersionRepos("15.3"), (Strings{"design-themes", "enterprise", "odoo"}));
    EXPECT_EQ(GetVersionRepos("16.4"), (Strings{"design-themes", "enterprise", "industry", "odoo"}));
    EXPECT_TRUE(GetVersionRepos("14.0").empty());
}

TEST(Images, NamesByVersion) {
    const std::pair<std::string, std::string> cases[] = {
        {"15.0", "odoo-jammy"}, {"16.3", "odoo-jammy"}, {"17.4", "odoo-jammy"},
        {"18.0", "odoo-noble"}, {"18.4", "odoo-noble"}, {"19.0", "odoo-noble"},
        {"", "odoo-noble"},     {"14.0", "odoo-noble"}, {"17", "odoo-noble"},
    };
    for (const auto& [version, image] : cases) EXPECT_EQ(ImageName(version), image) << version;
}

TEST(Images, FiveDownloadsInUpdateOrder) {
    ::unsetenv("ZUN_IMAGE_BASE_URL");
    const auto images = Images();
    const Strings names = {"odoo-jammy", "odoo-jammy-db", "odoo-noble", "odoo-noble-db", "pgdg-trixie"};
    ASSERT_EQ(images.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(images[i].Name, names[i]);
        EXPECT_TRUE(images[i].URL.starts_with("https://")) << images[i].URL;
        EXPECT_TRUE(images[i].URL.ends_with("/file/zun-images/" + names[i] + "_incus_amd64.tar.xz")) << images[i].URL;
    }

    ::setenv("ZUN_IMAGE_BASE_URL", "http://127.0.0.1:8080/file/zun-images", 1);
    EXPECT_EQ(Images()[4].URL, "http://127.0.0.1:8080/file/zun-images/pgdg-trixie_incus_amd64.tar.xz");
    ::unsetenv("ZUN_IMAGE_BASE_URL");
}

}  // namespace
}  // namespace zun::config
