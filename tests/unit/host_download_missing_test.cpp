// Without the download plugin a download fails at once with an error naming
// the plugin file, and creates nothing. The plugin is looked up at a path no
// system has, chosen before any test runs (the plugin is opened once per
// process).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "download/loader.hpp"
#include "host/download.hpp"
#include "loopback_http_server.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace zun::host {
namespace {

const std::string kAbsent = "/nonexistent/zun-test/zun-download.so";

const bool pathChosen = [] {
    ::setenv(download::kPluginEnv, kAbsent.c_str(), 1);
    return true;
}();

const std::string kMissing =
    "cannot load the download plugin " + kAbsent + ": cannot open shared object file: No such file or directory";

class MissingPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pathChosen);
        dir = zun::test::makeTempDir("zun-download-missing");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    zun::test::LoopbackServer server{{{"/file", zun::test::ok("body")}}};
};

TEST_F(MissingPlugin, DownloadFileNamesThePluginAndCreatesNothing) {
    testing::internal::CaptureStdout();
    auto status = DownloadFile(dir / "file", server.url("/file"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), kMissing);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(download::PluginLoaded());
    EXPECT_FALSE(zun::test::isMapped("libcurl"));
}

TEST_F(MissingPlugin, EveryStreamingGetFailsTheSameWay) {
    for (int i = 0; i < 2; ++i) {
        bool called = false;
        auto status = HttpGet(
            server.url("/file"),
            [&]() -> Status {
                called = true;
                return {};
            },
            {});
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), kMissing);
        EXPECT_FALSE(called);
    }
}

}  // namespace
}  // namespace zun::host
