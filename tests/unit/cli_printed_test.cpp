// The application layer's progress as the commands show it, and the client
// built from zun.yaml with its one warning.

#include <gtest/gtest.h>

#include "cli/printed.hpp"

namespace zun::cli {
namespace {

TEST(Printed, EachKindOnItsOwnLineOnStandardError) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto progress = PrintedProgress();
    progress(project::LineKind::Step, "Create Database Instance");
    progress(project::LineKind::SubStep, "shop started");
    progress(project::LineKind::Info, "setting idmap for instance shop");
    progress(project::LineKind::Warning, "Destroy Database Instance");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Create Database Instance\nshop started\nsetting idmap for instance shop\nDestroy Database Instance\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Printed, TheUnsupportedTypeLine) {
    config::ZunIncus yaml{"/var/lib/incus/unix.socket", "unix", "http://localhost", 25, "2GiB", "", "", ""};
    // A warning, on standard error: standard output is for data.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto client = NewIncusClient(yaml);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    yaml.Type = "tcp";
    ::testing::internal::CaptureStderr();
    auto other = NewIncusClient(yaml);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unsupported incus type\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace zun::cli
