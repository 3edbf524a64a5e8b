// The build version string.

#include "cli/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zun::cli {
namespace {

TEST(Version, FormatsTheReleaseAndItsCommit) {
    struct Case {
        std::optional<BuildInfo> info;
        std::string expected;
    };
    const Case cases[] = {
        {BuildInfo{"2024-01-15T10:30:00Z", "1a2b3c4d5e6f", "v0.1.0"}, "0.1.0+202401151030-1a2b3c4"},
        {BuildInfo{"2024-01-15T10:30:00Z", "1a2b3c4d5e6f", "0.2.0"}, "0.2.0+202401151030-1a2b3c4"},
        {BuildInfo{"2024-01-15T12:30:59+02:00", "1a2b3c4d5e6f", ""}, "202401151230-1a2b3c4"},
        {BuildInfo{"2024-01-15T10:30:00.123Z", "abc", ""}, "202401151030-abc"},
        {BuildInfo{"", "", "v1.2.3"}, "1.2.3"},
        {BuildInfo{"", "1a2b3c4", "1.2.3"}, "1.2.3"},
        {BuildInfo{"yesterday", "1a2b3c4", "v1.2.3"}, "1.2.3"},
        {std::nullopt, "unknown"},
    };
    for (const Case& c : cases) {
        std::string label = c.info ? c.info->commitTime + "/" + c.info->revision + "/" + c.info->moduleVersion : "none";
        EXPECT_EQ(versionString(c.info), c.expected) << label;
    }
}

}  // namespace
}  // namespace zun::cli
