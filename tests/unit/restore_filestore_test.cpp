// Where a project's filestore is read from when it is a symbolic link.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "restore/project.hpp"
#include "test_support.hpp"

namespace zun::restore {
namespace {

namespace fs = std::filesystem;

TEST(FilestoreSource, FollowsLinksInsideTheProjectAndRefusesTheRest) {
    const fs::path dir = test::makeTempDir("zun-filestore-source");
    const fs::path outside = test::makeTempDir("zun-filestore-outside");
    ASSERT_FALSE(dir.empty());
    ASSERT_FALSE(outside.empty());
    const fs::path filestores = dir / "data" / "filestore";
    fs::create_directories(filestores / "plain");
    fs::create_directories(dir / "data" / "moved");
    fs::create_directory_symlink(dir / "data" / "moved", filestores / "inside");
    fs::create_directory_symlink("../moved", filestores / "relative");
    fs::create_directory_symlink(outside, filestores / "outside");
    fs::create_directory_symlink(dir / "data" / "gone", filestores / "dangling");

    struct Case {
        std::string database;
        std::optional<fs::path> source;  // none: refused
        std::string refusal{};
    };
    const std::vector<Case> cases = {
        {"plain", filestores / "plain"},
        {"missing", filestores / "missing"},
        {"inside", fs::canonical(dir / "data" / "moved")},
        {"relative", fs::canonical(dir / "data" / "moved")},
        {"outside", std::nullopt,
         "data/filestore/outside is a symbolic link to " + fs::canonical(outside).string() +
             ", outside the project: move the files into the project"},
        {"dangling", std::nullopt, "data/filestore/dangling is a symbolic link that leads to no directory"},
    };
    for (const auto& c : cases) {
        auto source = FilestoreSource(dir, c.database);
        if (c.source) {
            ASSERT_TRUE(source) << c.database << ": " << source.error().message();
            EXPECT_EQ(*source, *c.source) << c.database;
        } else {
            ASSERT_FALSE(source) << c.database;
            EXPECT_EQ(source.error().message(), c.refusal);
        }
    }
    fs::remove_all(dir);
    fs::remove_all(outside);
}

}  // namespace
}  // namespace zun::restore
