// The pure parts of `doctor`: /etc/subuid parsing, the hosts block against
// the containers, disk thresholds, and the report.

#include <gtest/gtest.h>

#include "doctor/check.hpp"
#include "doctor/disk.hpp"
#include "doctor/hosts.hpp"
#include "doctor/subid.hpp"

namespace zun::doctor {
namespace {

TEST(SubIDs, ParsesRangesAndNamesBadLines) {
    const auto file = ParseSubIDs(
        "# ranges\n"
        "root:1000000:1000000000\n"
        "\n"
        "  dev:100000:65536  \r\n"
        "root:2901\n"
        "0:2902:1\n"
        "root:x:1\n"
        ":5:1\n"
        "root:-1:1\n"
        "root:2903:1");
    const std::vector<SubIDRange> want = {
        {"root", 1000000, 1000000000},
        {"dev", 100000, 65536},
        {"0", 2902, 1},
        {"root", 2903, 1},
    };
    EXPECT_EQ(file.ranges, want);
    EXPECT_EQ(file.badLines, (std::vector<std::size_t>{5, 7, 8, 9}));
}

TEST(SubIDs, CoverageOfAnID) {
    const auto ranges = ParseSubIDs(
                            "root:2901:1\n"
                            "root:1000000:1000000000\n"
                            "0:3000:10\n"
                            "dev:5000:100\n"
                            "root:18446744073709551615:1\n")
                            .ranges;
    const std::vector<std::string> root = {"root", "0"};
    struct Case {
        std::uint64_t id;
        bool covered;
    };
    const Case cases[] = {
        {2901, true},                     // a single-ID entry
        {2900, false},                    // just before it
        {2902, false},                    // just after it
        {1000000, true},                  // first of a range
        {1000999999, true},               // last of a range
        {1001000000, false},              // one past it
        {3009, true},                     // the owner named by number
        {3010, false},                    //
        {5050, false},                    // another account's range does not count
        {18446744073709551615ULL, true},  // a range at the top of the number space
    };
    for (const auto& c : cases) EXPECT_EQ(CoversID(ranges, root, c.id), c.covered) << c.id;
    EXPECT_FALSE(CoversID({}, root, 0));
    EXPECT_TRUE(CoversID(ranges, {"dev"}, 5050));
}

TEST(HostsBlock, EntriesOfTheBlockLines) {
    const auto entries = ParseHostsEntries({"10.0.0.5         acme.local", "\tshop.local", "", "# note",
                                            "10.0.0.9 db.local db # alias", "10.0.0.7 # only an address"});
    const std::vector<HostsEntry> want = {
        {"10.0.0.5", "acme.local"}, {"", "shop.local"}, {"10.0.0.9", "db.local"}, {"", "10.0.0.7"}};
    EXPECT_EQ(entries, want);
}

TEST(HostsBlock, ComparedWithTheContainers) {
    using Kind = HostsVerdict::Kind;
    const std::string head = "127.0.0.1 localhost\n";
    const std::vector<HostsEntry> want = {{"10.0.0.5", "acme"}, {"", "shop"}, {"10.0.0.9", "db"}};
    struct Case {
        std::string name, hosts;
        Kind kind;
        std::vector<std::string> differences;
    };
    const std::vector<Case> cases = {
        {"current, any order and spacing, any domain",
         head + "#ZUNBEGIN\n10.0.0.9 db.lan\n                 shop.local\n10.0.0.5\tacme.test\n#ZUNEND\n::1 x\n",
         Kind::Current,
         {}},
        {"crlf line ends",
         head + "#ZUNBEGIN\r\n10.0.0.5 acme.local\r\n shop.local\r\n10.0.0.9 db.local\r\n#ZUNEND\r\n",
         Kind::Current,
         {}},
        {"no block", head, Kind::NoBlock, {}},
        {"moved address",
         head + "#ZUNBEGIN\n10.0.0.4 acme.local\n shop.local\n10.0.0.9 db.local\n#ZUNEND\n",
         Kind::Stale,
         {"acme.local: /etc/hosts says 10.0.0.4, the container has 10.0.0.5"}},
        {"stopped since",
         head + "#ZUNBEGIN\n10.0.0.5 acme.local\n10.0.0.6 shop.local\n10.0.0.9 db.local\n#ZUNEND\n",
         Kind::Stale,
         {"shop.local: /etc/hosts says 10.0.0.6, the container has no address"}},
        {"started since",
         head + "#ZUNBEGIN\n acme.local\n shop.local\n10.0.0.9 db.local\n#ZUNEND\n",
         Kind::Stale,
         {"acme.local: /etc/hosts says no address, the container has 10.0.0.5"}},
        {"missing and gone",
         head + "#ZUNBEGIN\n10.0.0.5 acme.local\n shop.local\n10.0.0.3 old.local\n#ZUNEND\n",
         Kind::Stale,
         {"db is missing", "old.local has no container"}},
        {"empty block",
         head + "#ZUNBEGIN\n#ZUNEND\n",
         Kind::Stale,
         {"acme is missing", "shop is missing", "db is missing"}},
        {"markers reversed",
         head + "#ZUNEND\n#ZUNBEGIN\n",
         Kind::Unreadable,
         {"its #ZUNBEGIN and #ZUNEND markers are out of order"}},
        {"end marker alone",
         head + "#ZUNEND\n",
         Kind::Unreadable,
         {"its #ZUNBEGIN and #ZUNEND markers are out of order"}},
    };
    for (const auto& c : cases) {
        const auto verdict = CompareHostsBlock(c.hosts, want);
        EXPECT_EQ(verdict.kind, c.kind) << c.name;
        EXPECT_EQ(verdict.differences, c.differences) << c.name;
    }
    // Nothing to publish and an empty block agree.
    EXPECT_EQ(CompareHostsBlock("#ZUNBEGIN\n#ZUNEND\n", {}).kind, Kind::Current);
    // A line too long to be a hosts line makes the file unreadable, not current.
    EXPECT_EQ(CompareHostsBlock(std::string(70000, 'x') + "\n", want).kind, Kind::Unreadable);
}

TEST(Disk, Thresholds) {
    constexpr std::uint64_t GiB = 1ULL << 30;
    struct Case {
        std::uint64_t free, total;
        Level level;
    };
    const Case cases[] = {
        {500 * GiB, 1000 * GiB, Level::Ok},
        {101 * GiB, 1000 * GiB, Level::Ok},
        {99 * GiB, 1000 * GiB, Level::Warn},  // under 10 %
        {21 * GiB, 1000 * GiB, Level::Warn},
        {19 * GiB, 1000 * GiB, Level::Fail},  // under 2 %
        {6 * GiB, 20 * GiB, Level::Ok},
        {4 * GiB, 20 * GiB, Level::Warn},  // under 5 GiB, though 20 % free
        {GiB - 1, 2 * GiB, Level::Fail},   // under 1 GiB, though half free
        {GiB, 2 * GiB, Level::Warn},
        {0, 0, Level::Ok},  // nothing known
        {0, 100 * GiB, Level::Fail},
        // Sizes near the top of the number space do not overflow the percentages.
        {~0ULL / 2, ~0ULL, Level::Ok},
        {~0ULL / 20, ~0ULL, Level::Warn},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiskLevel({c.free, c.total}), c.level) << c.free << " of " << c.total;
    }
}

TEST(Disk, HumanSizes) {
    EXPECT_EQ(DescribeSpace({12ULL << 30, 100ULL << 30}), "12.0 GiB free of 100.0 GiB (12%)");
    EXPECT_EQ(DescribeSpace({2048, 0}), "2.0 KiB free");
}

TEST(Report, LinesAlignAndShowTheFix) {
    const std::vector<Check> checks = {
        Ok("daemon", "Incus 6.0.4 reachable at unix:/run/incus.socket"),
        Warn("hosts", "stale", "sudo zun hosts"),
        Fail("image", "odoo-noble is missing", "zun baseupdate"),
        Skip("database", "not checked: the daemon is unreachable"),
    };
    const auto lines = RenderLines(checks, ui::ColorProfile::None);
    const std::vector<std::string> want = {
        "OK    daemon    Incus 6.0.4 reachable at unix:/run/incus.socket",
        "WARN  hosts     stale  fix: sudo zun hosts",
        "FAIL  image     odoo-noble is missing  fix: zun baseupdate",
        "SKIP  database  not checked: the daemon is unreachable",
    };
    EXPECT_EQ(lines, want);
}

TEST(Report, ColourOnlyOnTheWordAndControlsEscaped) {
    const auto line = RenderLine(Fail("project", "shop\x1b[2J: bad", "zun repo clone"), 7, ui::ColorProfile::Ansi16);
    EXPECT_EQ(line.find("\x1b[2J"), std::string::npos) << line;
    EXPECT_NE(line.find("shop\\x1b[2J: bad"), std::string::npos) << line;
    // The columns after the coloured word are where the plain rendering puts them.
    const auto plain = RenderLine(Fail("project", "x", ""), 7, ui::ColorProfile::None);
    EXPECT_EQ(plain, "FAIL  project  x");
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    EXPECT_TRUE(line.ends_with("  project  shop\\x1b[2J: bad  fix: zun repo clone")) << line;
}

TEST(Report, JSONAndExitStatus) {
    const std::vector<Check> checks = {Ok("daemon", "up"), Warn("hosts", "stale", "sudo zun hosts"),
                                       Skip("disk", "later")};
    const auto json = ToJSON(checks);
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0], (nlohmann::json{{"name", "daemon"}, {"status", "ok"}, {"detail", "up"}, {"fix", ""}}));
    EXPECT_EQ(json[1]["status"], "warn");
    EXPECT_EQ(json[1]["fix"], "sudo zun hosts");
    EXPECT_EQ(json[2]["status"], "skip");
    EXPECT_EQ(ExitStatus(checks), 0);  // warnings and skipped checks pass
    auto failing = checks;
    failing.push_back(Fail("image", "missing", "zun baseupdate"));
    EXPECT_EQ(ExitStatus(failing), 1);
    EXPECT_EQ(ToJSON(failing)[3]["status"], "fail");
    EXPECT_EQ(ExitStatus({}), 0);
}

}  // namespace
}  // namespace zun::doctor
