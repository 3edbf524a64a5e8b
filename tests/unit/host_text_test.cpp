#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/text.hpp"

namespace zun::host {
namespace {

TEST(Paths, BehaveLikeGoFilepath) {
    EXPECT_EQ(CleanPath("/a//b/../c/"), "/a/c");
    EXPECT_EQ(CleanPath(""), ".");
    EXPECT_EQ(CleanPath("/.."), "/");
    EXPECT_EQ(CleanPath("../x/./y"), "../x/y");
    EXPECT_EQ(BaseName("/a/b/"), "b");
    EXPECT_EQ(BaseName(""), ".");
    EXPECT_EQ(BaseName("/"), "/");
    EXPECT_EQ(JoinPath("/p/", "shop"), "/p/shop");
    EXPECT_EQ(JoinPath("", "shop"), "shop");
    EXPECT_EQ(JoinPath("/p", ""), "/p");
}

TEST(Quote, EscapesLikeGo) {
    EXPECT_EQ(Quote("bob"), "\"bob\"");
    EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
    EXPECT_EQ(Quote("ünï"), "\"ünï\"");
    EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
    // 0xf5 and above never start a UTF-8 sequence, whatever follows.
    EXPECT_EQ(Quote("\xf8\x80\x80"), "\"\\xf8\\x80\\x80\"");
}

TEST(Printable, EscapesWhatCouldDriveTheTerminal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"shop", "shop"},
        {"évian-ü", "évian-ü"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"evil\x1b]0;owned\x07", "evil\\x1b]0;owned\\a"},
        {"cr\rlf\n", "cr\\rlf\\n"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b", "csi\\u009b"},
        {"stray\xff", "stray\\xff"},
        {"quote\"back\\", "quote\"back\\"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(Printable(text), shown) << Quote(text);
}

TEST(RedactURL, HidesOnlyThePassword) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:pass@host:8443/1.0", "http://user:xxxxx@host:8443/1.0"},
        {"https://u:p%40ss@h", "https://u:xxxxx@h"},
        {"http://user@host/", "http://user@host/"},
        {"http://localhost", "http://localhost"},
        {"http://host/a@b:c", "http://host/a@b:c"},
        {"unix.socket", "unix.socket"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(RedactURL(url), shown) << url;
}

TEST(ExistsIn, LinearMembership) {
    std::vector<std::string> list = {"15.0", "16.0", "17.0"};
    EXPECT_TRUE(ExistsIn(list, "16.0"));
    EXPECT_FALSE(ExistsIn(list, "16"));
    EXPECT_FALSE(ExistsIn({}, ""));
}

TEST(HumanSize, BytesExactlyThenOneDecimalInTheLargestUnit) {
    EXPECT_EQ(HumanSize(0), "0 B");
    EXPECT_EQ(HumanSize(1023), "1023 B");
    EXPECT_EQ(HumanSize(1024), "1.0 KiB");
    EXPECT_EQ(HumanSize(1536), "1.5 KiB");
    EXPECT_EQ(HumanSize(5ULL << 30), "5.0 GiB");
    EXPECT_EQ(HumanSize(3ULL << 50), "3.0 PiB");
    EXPECT_EQ(HumanSize(5000ULL << 50), "5000.0 PiB");
}

}  // namespace
}  // namespace zun::host
