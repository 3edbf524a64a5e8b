#include "textfmt/textfmt.hpp"

#include <gtest/gtest.h>

namespace zun::textfmt {
namespace {

TEST(RightLen, PadsOrCutsToExactByteLength) {
    struct Case {
        std::string src, pat;
        int length;
        std::string want;
    };
    const Case cases[] = {
        {"ab", "xy", 7, "abxyxyx"},
        {"abcdef", ".", 3, "abc"},
        {"abc", "", 10, "abc"},
        {"abc", " ", 0, ""},
        {"abc", " ", -4, ""},
        {"", "-", 4, "----"},
        {"abc", " ", 3, "abc"},
        {"10.0.0.5", " ", 12, "10.0.0.5    "},
        {"a", "xyz", 3, "axy"},
        // Bytes, not characters: a two-byte letter may be cut in half.
        {"\xc3\xa9t\xc3\xa9", ".", 1, "\xc3"},
    };
    for (const auto& c : cases) {
        std::string got = RightLen(c.src, c.pat, c.length);
        EXPECT_EQ(got, c.want) << "RightLen(\"" << c.src << "\", \"" << c.pat << "\", " << c.length << ")";
        if (c.length > 0 && !c.pat.empty()) {
            EXPECT_EQ(got.size(), static_cast<std::size_t>(c.length));
        }
    }
}

}  // namespace
}  // namespace zun::textfmt
