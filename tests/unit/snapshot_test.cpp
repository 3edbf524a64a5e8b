// Snapshot names, manifests and the listing: everything that needs no
// database server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "host/files.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/names.hpp"
#include "snapshot/snapshot.hpp"
#include "test_support.hpp"

namespace zun::snapshot {
namespace {

namespace fs = std::filesystem;

struct NameCase {
    std::string name;
    bool accepted;
};

TEST(SnapshotNames, CheckNameAcceptsOnlySafeNames) {
    const std::vector<NameCase> cases = {
        {"before-migration", true},
        {"v17.0_upgrade", true},
        {"2026-12-16T16-05-12", true},
        {"A", true},
        {std::string(40, 'x'), true},
        {std::string(41, 'x'), false},
        {"", false},
        {"-leading-dash", false},
        {".hidden", false},
        {"_under", false},
        {"a..b", false},
        {"a/b", false},
        {"../escape", false},
        {"quote'd", false},
        {"quote\"d", false},
        {"space d", false},
        {"semi;colon", false},
        {"dollar$", false},
        {"new\nline", false},
        {"caf\xc3\xa9", false},
        {"back\\slash", false},
        {std::string("nul\0x", 5), false},
    };
    for (const auto& c : cases) {
        auto checked = CheckName(c.name);
        EXPECT_EQ(checked.has_value(), c.accepted) << '"' << c.name << '"';
        if (!checked) {
            EXPECT_TRUE(checked.error().message().starts_with("invalid snapshot name \""));
        }
    }
}

TEST(SnapshotNames, RefusalShowsControlCharactersEscaped) {
    auto checked = CheckName("bad\nname\x1b[31m");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message().find('\n'), std::string::npos);
    EXPECT_EQ(checked.error().message().find('\x1b'), std::string::npos);
    EXPECT_NE(checked.error().message().find("\\x0a"), std::string::npos);
}

TEST(SnapshotNames, TimeNameIsUtcAndAValidName) {
    using namespace std::chrono;
    const sys_seconds when = sys_days{year{2026} / 12 / 16} + hours{16} + minutes{5} + seconds{12};
    EXPECT_EQ(TimeName(when + milliseconds{900}), "2026-12-16T16-05-12");
    EXPECT_EQ(TimeText(when), "2026-12-16T16:05:12Z");
    EXPECT_TRUE(CheckName(TimeName(system_clock::now())));
}

Manifest sample(std::string name, std::string time) {
    return Manifest{.Name = std::move(name),
                    .Time = std::move(time),
                    .Database = "shop_local_snap_0123456789ab",
                    .SourceDatabase = "shop \"local\"",
                    .DatabaseSize = 1234567890123,
                    .FileCount = 10000,
                    .OdooVersion = "18.0"};
}

TEST(SnapshotManifest, RoundTrip) {
    const Manifest manifest = sample("before-upgrade", "2026-12-16T16:05:12Z");
    auto decoded = DecodeManifest(EncodeManifest(manifest));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, manifest);
}

TEST(SnapshotManifest, RoundTripThroughAFile) {
    const fs::path dir = test::makeTempDir("zun-snapshot-manifest");
    ASSERT_FALSE(dir.empty());
    const Manifest manifest = sample("a", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(WriteManifest(dir, manifest));
    auto read = ReadManifest(dir);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, manifest);
    fs::remove_all(dir);
}

TEST(SnapshotManifest, RefusesBrokenManifests) {
    const std::vector<std::string> texts = {
        "",
        "{",
        "[]",
        R"({"name":"a","time":"t","database":"d","database_size":1})",
        R"({"name":"a","time":"t","database":"d","database_size":"big","file_count":1})",
        R"({"name":"../a","time":"t","database":"d","database_size":1,"file_count":1})",
        R"({"name":"a","time":"t","database":"","database_size":1,"file_count":1})",
    };
    for (const auto& text : texts) {
        auto decoded = DecodeManifest(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_TRUE(decoded.error().message().starts_with("invalid manifest")) << decoded.error().message();
    }
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(SnapshotList, ListsOnlyCompleteSnapshotsOldestFirst) {
    const fs::path project = test::makeTempDir("zun-snapshot-list");
    ASSERT_FALSE(project.empty());
    const fs::path dir = SnapshotsDir(project);
    for (const char* sub : {"newer", "older", ".zun-tmp-built-1-abcdef", ".deleting-gone", "renamed"}) {
        fs::create_directories(dir / sub);
    }
    ASSERT_TRUE(WriteManifest(dir / "newer", sample("newer", "2026-12-16T10:00:00Z")));
    ASSERT_TRUE(WriteManifest(dir / "older", sample("older", "2026-12-15T10:00:00Z")));
    fs::create_directories(dir / "no-manifest" / "data");  // being taken, or left by a killed run
    ASSERT_TRUE(WriteManifest(dir / ".zun-tmp-built-1-abcdef", sample("built", "2026-12-16T11:00:00Z")));
    ASSERT_TRUE(WriteManifest(dir / ".deleting-gone", sample("gone", "2026-12-16T11:00:00Z")));
    writeFile(dir / "broken" / "manifest.json", "{\"name\":");
    ASSERT_TRUE(WriteManifest(dir / "renamed", sample("other", "2026-12-16T11:00:00Z")));
    writeFile(dir / "a-file", "not a snapshot");
    fs::create_directories(project / "elsewhere");
    ASSERT_TRUE(WriteManifest(project / "elsewhere", sample("linked", "2026-12-16T11:00:00Z")));
    fs::create_directory_symlink(project / "elsewhere", dir / "linked");

    auto found = List(project);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> names;
    for (const auto& m : *found) names.push_back(m.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"older", "newer"}));
    fs::remove_all(project);
}

TEST(SnapshotList, NoSnapshotDirectoryMeansNone) {
    const fs::path project = test::makeTempDir("zun-snapshot-none");
    ASSERT_FALSE(project.empty());
    auto found = List(project);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->empty());
    fs::remove_all(project);
}

}  // namespace
}  // namespace zun::snapshot
