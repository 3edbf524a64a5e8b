// The download plugin and its loader: where the plugin is found, what a
// missing or foreign file reports, and transfers through the plugin's one
// entry point against a loopback HTTP server (body, progress, redirects,
// status errors, transport errors, a caller that stops, an unknown version).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "download/loader.hpp"
#include "download/zun_download.h"
#include "loopback_http_server.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace zun::download {
namespace {

using zun::test::EnvVar;
using zun::test::LoopbackServer;
using zun::test::ok;

// Taken before any test runs.
const bool pluginMappedAtStart = zun::test::isMapped("zun-download.so");
const bool curlMappedAtStart = zun::test::isMapped("libcurl");

// The report a child run of this program writes (see InstalledLayout).
constexpr const char* kChildReport = "ZUN_TEST_PLUGIN_CHILD_REPORT";

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a transfer hands to the caller.
struct Received {
    std::string url;  // kept here for the transfer's life
    std::string body;
    std::uint64_t last_received = 0;
    std::uint64_t last_total = 0;
    int progress_calls = 0;
    bool stop = false;
};

extern "C" int collect(void* user, const char* data, std::size_t size) {
    auto* received = static_cast<Received*>(user);
    received->body.append(data, size);
    return received->stop ? 1 : 0;
}

extern "C" void progress(void* user, std::uint64_t done, std::uint64_t total) {
    auto* received = static_cast<Received*>(user);
    received->last_received = done;
    received->last_total = total;
    ++received->progress_calls;
}

zun_download request(const std::string& url, Received& received) {
    zun_download transfer{};
    transfer.version = ZUN_DOWNLOAD_VERSION;
    transfer.size = sizeof transfer;
    received.url = url;
    transfer.url = received.url.c_str();
    transfer.user = &received;
    transfer.on_body = collect;
    transfer.on_progress = progress;
    return transfer;
}

class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = LoadPlugin(ZUN_DOWNLOAD_PLUGIN_FILE);
        ASSERT_TRUE(opened) << opened.error().message();
        get = *opened;
    }
    zun_download_fn get = nullptr;
    LoopbackServer server{{
        {"/file", ok(std::string("plugin\0body", 11))},
        {"/moved", "HTTP/1.1 302 Found\r\nLocation: /file\r\nContent-Length: 4\r\nConnection: close\r\n\r\nmove"},
        {"/loop", "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found"},
        {"/gone-away",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /missing\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"/no-reason", "HTTP/1.1 503 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"/to-file",
         "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    }};
};

TEST(Loader, PluginAndLibcurlAreMappedOnlyOnceOpened) {
    EXPECT_FALSE(pluginMappedAtStart);
    EXPECT_FALSE(curlMappedAtStart);
    EnvVar chosen(kPluginEnv, std::string(ZUN_DOWNLOAD_PLUGIN_FILE));
    auto plugin = Plugin();
    ASSERT_TRUE(plugin) << plugin.error().message();
    EXPECT_TRUE(PluginLoaded());
    EXPECT_TRUE(zun::test::isMapped("zun-download.so"));
    EXPECT_TRUE(zun::test::isMapped("libcurl"));
}

TEST(Loader, MissingPluginIsNamedWithTheReason) {
    auto plugin = LoadPlugin("/nonexistent/zun-test/zun-download.so");
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error().message(),
              "cannot load the download plugin /nonexistent/zun-test/zun-download.so: "
              "cannot open shared object file: No such file or directory");
}

TEST(Loader, FileWithoutTheEntryPointIsRefused) {
    auto plugin = LoadPlugin("libm.so.6");
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error().message(),
              "cannot load the download plugin libm.so.6: it has no function " ZUN_DOWNLOAD_SYMBOL);
}

TEST(Loader, FileThatIsNoLibraryIsRefused) {
    fs::path dir = zun::test::makeTempDir("zun-plugin-test");
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir / "zun-download.so") << "not a shared library";
    auto plugin = LoadPlugin((dir / "zun-download.so").string());
    fs::remove_all(dir);
    ASSERT_FALSE(plugin);
    EXPECT_TRUE(plugin.error().message().starts_with("cannot load the download plugin " +
                                                     (dir / "zun-download.so").string() + ": "))
        << plugin.error().message();
}

TEST(Loader, EnvironmentChoosesThePluginFile) {
    EnvVar chosen(kPluginEnv, std::string("/opt/elsewhere/zun-download.so"));
    EXPECT_EQ(PluginPath(), "/opt/elsewhere/zun-download.so");
}

TEST(Loader, WithoutChoiceTheInstalledDirectoryBesideTheProgramIsUsed) {
    EnvVar unset(kPluginEnv, std::nullopt);
    // The test program has no plugin beside it, so the installed layout applies.
    fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(PluginPath(), (self.parent_path() / InstalledPluginDir() / kPluginFile).lexically_normal().string());
    EXPECT_TRUE(PluginPath().ends_with("/zun/zun-download.so")) << PluginPath();
}

// Run as a child of InstalledLayout: reports where it looks and what it finds.
TEST(PluginChild, Report) {
    const char* report = std::getenv(kChildReport);
    if (report == nullptr) GTEST_SKIP() << "only run by InstalledLayout";
    auto plugin = Plugin();
    std::ofstream(report) << PluginPath() << "\n" << (plugin ? std::string("loaded") : plugin.error().message());
}

// Copies this test program to <root>/bin and the plugin to `pluginDir`, runs
// the copy's PluginChild.Report and returns its report.
std::string runCopiedProgram(const fs::path& root, const fs::path& pluginDir) {
    fs::create_directories(root / "bin");
    fs::create_directories(pluginDir);
    fs::copy_file("/proc/self/exe", root / "bin" / "download_plugin_test");
    fs::permissions(root / "bin" / "download_plugin_test", fs::perms::owner_all);
    fs::copy_file(ZUN_DOWNLOAD_PLUGIN_FILE, pluginDir / kPluginFile);
    const fs::path report = root / "report";
    pid_t pid = fork();
    if (pid == 0) {
        // Set but empty is no choice, and stays so in the child (an unset
        // variable would be pointed at the build tree's plugin there).
        ::setenv(kPluginEnv, "", 1);
        ::setenv(kChildReport, report.c_str(), 1);
        std::string program = (root / "bin" / "download_plugin_test").string();
        std::string filter = "--gtest_filter=PluginChild.Report";
        char* argv[] = {program.data(), filter.data(), nullptr};
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return readAll(report);
}

TEST(InstalledLayout, ProgramFindsThePluginUnderItsLibraryDirectory) {
    fs::path root = zun::test::makeTempDir("zun-plugin-install");
    ASSERT_FALSE(root.empty());
    const fs::path installed = (root / "bin" / InstalledPluginDir()).lexically_normal();
    std::string report = runCopiedProgram(root, installed);
    fs::remove_all(root);
    EXPECT_EQ(report, (installed / kPluginFile).string() + "\nloaded");
}

TEST(InstalledLayout, PluginBesideTheProgramComesFirst) {
    fs::path root = zun::test::makeTempDir("zun-plugin-beside");
    ASSERT_FALSE(root.empty());
    std::string report = runCopiedProgram(root, root / "bin");
    fs::remove_all(root);
    EXPECT_EQ(report, (root / "bin" / kPluginFile).string() + "\nloaded");
}

TEST(InstalledLayout, MissingPluginNamesTheInstalledPath) {
    fs::path root = zun::test::makeTempDir("zun-plugin-missing");
    ASSERT_FALSE(root.empty());
    // The plugin goes to a directory where nobody looks.
    std::string report = runCopiedProgram(root, root / "elsewhere");
    fs::remove_all(root);
    const std::string expected = (root / "bin" / InstalledPluginDir() / kPluginFile).lexically_normal().string();
    EXPECT_EQ(report, expected + "\ncannot load the download plugin " + expected +
                          ": cannot open shared object file: No such file or directory");
}

TEST_F(Transfer, BodyArrivesInOrderWithProgress) {
    Received received;
    zun_download transfer = request(server.url("/file"), received);
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_OK);
    EXPECT_EQ(transfer.outcome, ZUN_DOWNLOAD_OK);
    EXPECT_EQ(transfer.status, 200);
    EXPECT_STREQ(transfer.reason, "OK");
    EXPECT_EQ(received.body, std::string("plugin\0body", 11));
    EXPECT_GE(received.progress_calls, 1);
    EXPECT_EQ(received.last_received, 11u);
    EXPECT_EQ(received.last_total, 11u);
}

TEST_F(Transfer, RedirectIsFollowedAndItsBodyDropped) {
    Received received;
    zun_download transfer = request(server.url("/moved"), received);
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_OK);
    EXPECT_EQ(transfer.status, 200);
    EXPECT_EQ(received.body, std::string("plugin\0body", 11));
}

TEST_F(Transfer, EndlessRedirectsFail) {
    Received received;
    zun_download transfer = request(server.url("/loop"), received);
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_FAILED);
    EXPECT_STRNE(transfer.error, "");
    EXPECT_EQ(received.body, "");
}

TEST_F(Transfer, NotFoundGivesStatusAndReasonButNoBody) {
    Received received;
    zun_download transfer = request(server.url("/missing"), received);
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_BAD_STATUS);
    EXPECT_EQ(transfer.status, 404);
    EXPECT_STREQ(transfer.reason, "Not Found");
    EXPECT_EQ(received.body, "");
    EXPECT_EQ(received.progress_calls, 0);
}

TEST_F(Transfer, RedirectToNotFoundReportsTheFinalAnswer) {
    Received received;
    zun_download transfer = request(server.url("/gone-away"), received);
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_BAD_STATUS);
    EXPECT_EQ(transfer.status, 404);
    EXPECT_STREQ(transfer.reason, "Not Found");
}

TEST_F(Transfer, EmptyReasonIsPassedOnEmpty) {
    Received received;
    zun_download transfer = request(server.url("/no-reason"), received);
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_BAD_STATUS);
    EXPECT_EQ(transfer.status, 503);
    EXPECT_STREQ(transfer.reason, "");
}

TEST_F(Transfer, CallerCanStop) {
    Received received;
    received.stop = true;
    zun_download transfer = request(server.url("/file"), received);
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_STOPPED);
    EXPECT_EQ(received.progress_calls, 0);
}

TEST_F(Transfer, RefusedConnectionIsATransportFailure) {
    Received received;
    const std::string url = "http://127.0.0.1:" + std::to_string(zun::test::unusedLoopbackPort()) + "/x";
    zun_download transfer = request(url, received);
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_FAILED);
    EXPECT_EQ(transfer.status, 0);
    EXPECT_NE(std::string(transfer.error).find("onnect"), std::string::npos) << transfer.error;
}

TEST_F(Transfer, OnlyHttpAndHttpsAreSpoken) {
    Received received;
    zun_download local = request("file:///etc/passwd", received);
    EXPECT_EQ(get(&local), ZUN_DOWNLOAD_FAILED);
    EXPECT_STRNE(local.error, "");
    Received after_redirect;
    zun_download redirected = request(server.url("/to-file"), after_redirect);
    EXPECT_EQ(get(&redirected), ZUN_DOWNLOAD_FAILED);
    EXPECT_STRNE(redirected.error, "");
    EXPECT_EQ(received.body, "");
    EXPECT_EQ(after_redirect.body, "");
}

TEST_F(Transfer, UnknownVersionIsRefusedUntouched) {
    Received received;
    zun_download transfer = request(server.url("/file"), received);
    transfer.version = ZUN_DOWNLOAD_VERSION + 1;
    transfer.outcome = -7;
    transfer.status = -7;
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_UNSUPPORTED);
    EXPECT_EQ(transfer.outcome, -7);
    EXPECT_EQ(transfer.status, -7);
    transfer.version = ZUN_DOWNLOAD_VERSION;
    transfer.size = sizeof transfer - 1;
    EXPECT_EQ(get(&transfer), ZUN_DOWNLOAD_UNSUPPORTED);
    EXPECT_EQ(received.body, "");
}

}  // namespace
}  // namespace zun::download
