// The build version string.

#include "cli/version.hpp"

#include <gtest/gtest.h>

namespace zun::cli {
namespace {

TEST(Version, FormatsTheBuildStamp) {
    EXPECT_EQ(versionString(BuildInfo{"2024-01-15T10:30:00Z", "1a2b3c4d5e6f", "v0.1.0"}), "202401151030-1a2b3c4");
    EXPECT_EQ(versionString(BuildInfo{"2024-01-15T12:30:59+02:00", "1a2b3c4d5e6f", ""}), "202401151230-1a2b3c4");
    EXPECT_EQ(versionString(BuildInfo{"2024-01-15T10:30:00.123Z", "abc", ""}), "202401151030-abc");
    EXPECT_EQ(versionString(BuildInfo{"", "", "v1.2.3"}), "1.2.3");
    EXPECT_EQ(versionString(BuildInfo{"", "1a2b3c4", "1.2.3"}), "1.2.3");
    EXPECT_EQ(versionString(BuildInfo{"yesterday", "1a2b3c4", "v1.2.3"}), "1.2.3");
    EXPECT_EQ(versionString(std::nullopt), "unknown");
}


}  // namespace
}  // namespace zun::cli
