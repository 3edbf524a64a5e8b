// Downloads through the download plugin (opened from $ZUN_DOWNLOAD_PLUGIN,
// which the test runner sets) from a loopback HTTP server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "download/loader.hpp"
#include "host/download.hpp"
#include "host/files.hpp"
#include "loopback_http_server.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace zun::host {
namespace {

using zun::test::LoopbackServer;
using zun::test::ok;

// Taken before any test runs: no download has happened yet.
const bool pluginMappedAtStart = zun::test::isMapped("zun-download.so");
const bool curlMappedAtStart = zun::test::isMapped("libcurl");

// Run directly rather than by ctest, the test program finds the plugin of its own build.
const bool pluginChosen = [] {
    ::setenv(download::kPluginEnv, ZUN_DOWNLOAD_PLUGIN_FILE, 0);
    return true;
}();

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zun-download-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir;
    LoopbackServer server{{
        {"/image.tar.xz", ok(std::string("archive\0bytes", 13))},
        {"/empty", ok("")},
        {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found"},
        {"/moved", "HTTP/1.1 302 Found\r\nLocation: /image.tar.xz\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"/no-reason", "HTTP/1.1 503 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    }};
};

TEST_F(Download, WritesTheBodyAndPrintsNothing) {
    const fs::path target = dir / "image.tar.xz";
    testing::internal::CaptureStdout();
    auto status = DownloadFile(target, server.url("/image.tar.xz"));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(read(target), std::string("archive\0bytes", 13));
    EXPECT_EQ(printed, "");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~CurrentUmask());
}

TEST_F(Download, NotFoundLeavesNoFile) {
    const fs::path target = dir / "missing.tar.xz";
    testing::internal::CaptureStdout();
    auto status = DownloadFile(target, server.url("/missing"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "bad status: 404 Not Found");
    EXPECT_TRUE(fs::is_empty(dir)) << "neither the target nor a temporary file may remain";
}

TEST_F(Download, BadStatusKeepsAnExistingFile) {
    const fs::path target = dir / "kept";
    std::ofstream(target) << "previous";
    auto status = DownloadFile(target, server.url("/missing"));
    ASSERT_FALSE(status);
    EXPECT_EQ(read(target), "previous");
}

TEST_F(Download, FollowsRedirects) {
    testing::internal::CaptureStdout();
    auto status = DownloadFile(dir / "redirected", server.url("/moved"));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(read(dir / "redirected"), std::string("archive\0bytes", 13));
}

TEST_F(Download, EmptyBodyStillCreatesTheFile) {
    testing::internal::CaptureStdout();
    auto status = DownloadFile(dir / "empty", server.url("/empty"));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(fs::exists(dir / "empty"));
    EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
}

TEST_F(Download, MissingReasonPhraseUsesTheStandardText) {
    auto status = DownloadFile(dir / "x", server.url("/no-reason"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "bad status: 503 Service Unavailable");
}

TEST_F(Download, UnwritableTargetFailsWithoutCreatingAnything) {
    auto status = DownloadFile(dir / "no-dir" / "file", server.url("/image.tar.xz"));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with("open " + (dir / "no-dir" / "file").string() + ": "))
        << status.error().message();
}

TEST_F(Download, ConnectionRefusedIsATransportError) {
    const std::string url = "http://127.0.0.1:" + std::to_string(zun::test::unusedLoopbackPort()) + "/x";
    auto status = DownloadFile(dir / "x", url);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with("Get \"" + url + "\": ")) << status.error().message();
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Download, StreamingGetReportsProgressAndChunks) {
    std::string received;
    std::uint64_t last_seen = 0, last_total = 0;
    bool opened = false;
    auto status = HttpGet(
        server.url("/image.tar.xz"),
        [&]() -> Status {
            opened = true;
            return {};
        },
        [&](std::string_view chunk) -> Status {
            EXPECT_TRUE(opened);
            received.append(chunk);
            return {};
        },
        [&](std::uint64_t seen, std::uint64_t total) {
            last_seen = seen;
            last_total = total;
        });
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(received.size(), 13u);
    EXPECT_EQ(last_seen, 13u);
    EXPECT_EQ(last_total, 13u);
}

TEST_F(Download, SinkErrorStopsTheTransferUnchanged) {
    auto status = HttpGet(server.url("/image.tar.xz"), {},
                          [](std::string_view) -> Status { return fail(Error("checksum mismatch")); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "checksum mismatch");
}

TEST_F(Download, OtherSchemesAreRefused) {
    std::ofstream(dir / "local") << "secret";
    auto status = DownloadFile(dir / "copy", "file://" + (dir / "local").string());
    ASSERT_FALSE(status);
    EXPECT_FALSE(fs::exists(dir / "copy"));
}

TEST_F(Download, PluginAndLibcurlAreMappedOnlyByTheFirstDownload) {
    ASSERT_TRUE(pluginChosen);
    EXPECT_FALSE(pluginMappedAtStart);
    EXPECT_FALSE(curlMappedAtStart);
    testing::internal::CaptureStdout();
    auto status = DownloadFile(dir / "first", server.url("/image.tar.xz"));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(download::PluginLoaded());
    EXPECT_TRUE(zun::test::isMapped("zun-download.so"));
    EXPECT_TRUE(zun::test::isMapped("libcurl"));
}

TEST_F(Download, RedirectToAMissingFileIsABadStatus) {
    LoopbackServer redirecting{{
        {"/old", "HTTP/1.1 301 Moved Permanently\r\nLocation: " + server.url("/missing") +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    }};
    auto status = DownloadFile(dir / "gone", redirecting.url("/old"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "bad status: 404 Not Found");
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Download, OnOkFailureStopsBeforeAnyBody) {
    bool body_seen = false;
    auto status = HttpGet(
        server.url("/image.tar.xz"), []() -> Status { return fail(Error("open refused")); },
        [&](std::string_view) -> Status {
            body_seen = true;
            return {};
        });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "open refused");
    EXPECT_FALSE(body_seen);
}

TEST_F(Download, DownloadToFdWritesTheBody) {
    const fs::path target = dir / "by-fd";
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto status = DownloadToFd(server.url("/moved"), fd);
    ::close(fd);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(read(target), std::string("archive\0bytes", 13));
}

}  // namespace
}  // namespace zun::host
