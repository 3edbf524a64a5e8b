#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "host/download.hpp"
#include "host/files.hpp"

namespace fs = std::filesystem;

namespace zun::host {
namespace {

// A minimal HTTP/1.1 server on a loopback port, one connection at a time,
// answering fixed responses by request path.
class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const auto first_space = request.find(' ');
            const auto second_space = request.find(' ', first_space + 1);
            std::string path = request.substr(first_space + 1, second_space - first_space - 1);
            auto found = routes_.find(path);
            std::string response = found != routes_.end()
                                       ? found->second
                                       : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
            ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(client);
        }
    }

    std::map<std::string, std::string> routes_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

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

TEST_F(Download, WritesTheBodyAndReportsThePath) {
    const fs::path target = dir / "image.tar.xz";
    testing::internal::CaptureStdout();
    auto status = DownloadFile(target, server.url("/image.tar.xz"));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(read(target), std::string("archive\0bytes", 13));
    EXPECT_EQ(printed, "Downloaded file to " + target.string() + "\n");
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
    // A port that was just free: bind, read the number, close.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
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
        server.url("/image.tar.xz"), [&]() -> Status { opened = true; return {}; },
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

}  // namespace
}  // namespace zun::host
