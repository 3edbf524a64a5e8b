#include <gtest/gtest.h>

#include <string>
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

TEST(ExistsIn, LinearMembership) {
    std::vector<std::string> list = {"15.0", "16.0", "17.0"};
    EXPECT_TRUE(ExistsIn(list, "16.0"));
    EXPECT_FALSE(ExistsIn(list, "16"));
    EXPECT_FALSE(ExistsIn({}, ""));
}

}  // namespace
}  // namespace zun::host
