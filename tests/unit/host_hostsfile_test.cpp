#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/hostsfile.hpp"
#include "test_support.hpp"

namespace zun::host {
namespace {

using Lines = std::vector<std::string>;

std::string readFile(const std::filesystem::path& path) {
    auto content = ReadWholeFile(path);
    return content ? *content : "<unreadable>";
}

void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(SplitHostsLines, EndingsAndLastLine) {
    struct Case {
        std::string text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"a\n", {"a"}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r", {"a\r"}},
        {"a\r\r\n", {"a\r\r"}},
    };
    for (const auto& c : cases) {
        auto lines = SplitHostsLines(c.text);
        ASSERT_TRUE(lines) << c.text;
        EXPECT_EQ(*lines, c.lines) << testing::PrintToString(c.text);
    }
}

TEST(SplitHostsLines, LineOverLimitIsRefused) {
    std::string longest(kMaxHostsLineBytes, 'x');
    EXPECT_TRUE(SplitHostsLines("a\n" + longest + "\n"));
    auto over = SplitHostsLines("a\n" + longest + "y\nb\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "line 2 is longer than 65536 bytes");
}

TEST(FindHostsBlock, MarkersMustMatchExactly) {
    struct Case {
        Lines lines;
        std::optional<std::size_t> begin, end;
        bool outOfOrder, incomplete;
    } cases[] = {
        {{"x"}, {}, {}, false, false},
        {{"#ZUNBEGIN", "a", "#ZUNEND"}, 0, 2, false, false},
        {{"#ZUNBEGIN ", "#ZUNEND"}, {}, 1, false, true},
        {{" #ZUNBEGIN", "#ZUNEND\t"}, {}, {}, false, false},
        {{"#ZUNEND", "#ZUNBEGIN"}, 1, 0, true, false},
        {{"#ZUNBEGIN"}, 0, {}, true, false},
        {{"#ZUNBEGIN", "#ZUNEND", "#ZUNBEGIN", "#ZUNEND"}, 0, 1, false, false},
        {{"#ZUNBEGIN\r", "a\r", "#ZUNEND\r"}, 0, 2, false, false},
        {{"#ZUNBEGIN\r\r", "#ZUNEND"}, {}, 1, false, true},
    };
    for (const auto& c : cases) {
        auto block = FindHostsBlock(c.lines);
        EXPECT_EQ(block.begin, c.begin) << testing::PrintToString(c.lines);
        EXPECT_EQ(block.end, c.end) << testing::PrintToString(c.lines);
        EXPECT_EQ(block.outOfOrder(), c.outOfOrder) << testing::PrintToString(c.lines);
        EXPECT_EQ(block.incomplete(), c.incomplete) << testing::PrintToString(c.lines);
    }
}

TEST(ComposeHosts, AppendsOrReplacesTheFirstBlock) {
    const Lines entries = {"e1", "e2"};
    struct Case {
        Lines lines;
        std::string expected;
    } cases[] = {
        {{}, "#ZUNBEGIN\ne1\ne2\n#ZUNEND\n"},
        {{"127.0.0.1 localhost", ""}, "127.0.0.1 localhost\n\n#ZUNBEGIN\ne1\ne2\n#ZUNEND\n"},
        {{"a", "#ZUNBEGIN", "old", "#ZUNEND", "b"}, "a\n#ZUNBEGIN\ne1\ne2\n#ZUNEND\nb\n"},
        {{"#ZUNBEGIN", "old", "#ZUNEND", "#ZUNBEGIN", "keep", "#ZUNEND"},
         "#ZUNBEGIN\ne1\ne2\n#ZUNEND\n#ZUNBEGIN\nkeep\n#ZUNEND\n"},
        // CRLF lines are written back as they were; a CRLF block stays CRLF.
        {{"a\r", "#ZUNBEGIN\r", "old\r", "#ZUNEND\r", "b\r"}, "a\r\n#ZUNBEGIN\r\ne1\r\ne2\r\n#ZUNEND\r\nb\r\n"},
        {{"127.0.0.1 localhost\r", "::1 localhost\r"},
         "127.0.0.1 localhost\r\n::1 localhost\r\n#ZUNBEGIN\r\ne1\r\ne2\r\n#ZUNEND\r\n"},
        {{"a", "b\r"}, "a\nb\r\n#ZUNBEGIN\ne1\ne2\n#ZUNEND\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComposeHosts(c.lines, FindHostsBlock(c.lines), entries), c.expected);
    }
}

class ReplaceSystemFileTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = test::makeTempDir("zun-hostsfile");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ / "hosts";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

TEST_F(ReplaceSystemFileTest, ReplacesKeepingModeAndLeavesNothingBeside) {
    writeFile(path_, "old\n");
    ASSERT_EQ(::chmod(path_.c_str(), 0604), 0);
    ASSERT_TRUE(ReplaceSystemFile(path_, "new\n", "old\n"));
    EXPECT_EQ(readFile(path_), "new\n");
    struct stat info;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(ReplaceSystemFileTest, StaleTemporaryFileIsReplacedNotFollowed) {
    writeFile(path_, "old\n");
    writeFile(dir_ / "victim", "untouched");
    std::filesystem::create_symlink(dir_ / "victim", ReplacementTempPath(path_));
    ASSERT_TRUE(ReplaceSystemFile(path_, "new\n", "old\n"));
    EXPECT_EQ(readFile(path_), "new\n");
    EXPECT_EQ(readFile(dir_ / "victim"), "untouched");
}

TEST_F(ReplaceSystemFileTest, MissingFileIsAnError) {
    auto replaced = ReplaceSystemFile(path_, "new\n", "");
    ASSERT_FALSE(replaced);
    EXPECT_NE(replaced.error().message().find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ReplaceSystemFileTest, InterruptedRewriteIsRestoredFromItsBackup) {
    writeFile(path_, "new\nhalf-written");
    writeFile(ReplacementBackupPath(path_), "old\n");
    auto restored = RestoreInterruptedReplacement(path_);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(*restored);
    EXPECT_EQ(readFile(path_), "old\n");
    EXPECT_FALSE(std::filesystem::exists(ReplacementBackupPath(path_)));

    auto again = RestoreInterruptedReplacement(path_);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(readFile(path_), "old\n");
}

TEST_F(ReplaceSystemFileTest, LockIsExclusiveBetweenHolders) {
    auto first = DirectoryLock::Acquire(dir_);
    ASSERT_TRUE(first);
    // flock locks belong to the open file description, so a second open in
    // this process must not get the lock while the first is held.
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    { auto moved = std::move(*first); }
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

}  // namespace
}  // namespace zun::host
