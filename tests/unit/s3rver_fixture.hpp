// A local S3-compatible server for the object store tests: s3rver on
// 127.0.0.1 at a port it picks, with a fresh data directory and one bucket,
// checking Signature V4 for its key pair (S3RVER / S3RVER). The program is
// installed by scripts/install-s3rver.sh; $ZUN_S3RVER may point elsewhere.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace zun::test {

inline constexpr const char* kS3rverKey = "S3RVER";
inline constexpr const char* kS3rverSecret = "S3RVER";
inline constexpr const char* kS3rverBucket = "backups";

inline std::string s3rverProgram() {
    if (const char* chosen = std::getenv("ZUN_S3RVER"); chosen != nullptr && *chosen != '\0') return chosen;
    return ZUN_S3RVER;
}

class S3rver {
public:
    // Starts the server; on failure Endpoint() is empty and Problem() says why
    // (and Installed() whether the program was there at all).
    S3rver() {
        const std::string program = s3rverProgram();
        if (::access(program.c_str(), X_OK) != 0) {
            problem_ = "s3rver is not installed at " + program + " (scripts/install-s3rver.sh installs it)";
            return;
        }
        installed_ = true;
        dir_ = makeTempDir("zun-s3rver");
        std::filesystem::create_directories(dir_ / "data");
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            problem_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "stderr.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string data = (dir_ / "data").string();
        std::vector<std::string> args{
            program, "-d", data, "-a", "127.0.0.1", "-p", "0", "-s", "--configure-bucket", kS3rverBucket};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Its listing tokens are DES-encrypted, which OpenSSL 3 offers only through its legacy provider.
        std::vector<std::string> env{"NODE_OPTIONS=--openssl-legacy-provider"};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (!std::string_view(*variable).starts_with("NODE_OPTIONS=")) env.emplace_back(*variable);
        }
        std::vector<char*> envp;
        for (auto& variable : env) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            pid_ = -1;
            problem_ = "cannot start " + program;
            return;
        }
        readPort(out[0]);
        ::close(out[0]);
    }

    S3rver(const S3rver&) = delete;
    S3rver& operator=(const S3rver&) = delete;

    ~S3rver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    const std::string& Endpoint() const { return endpoint_; }
    const std::string& Problem() const { return problem_; }
    bool Installed() const { return installed_; }

private:
    void readPort(int fd) {
        // Node starts slowly on a busy machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 500) <= 0) continue;
            char buffer[512];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            std::smatch match;
            if (std::regex_search(text, match, listening)) {
                endpoint_ = "http://127.0.0.1:" + match[1].str();
                return;
            }
        }
        problem_ = "s3rver did not say where it listens; it wrote: " + text;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string endpoint_;
    std::string problem_;
    bool installed_ = false;
};

// A suite of tests against one s3rver started for the whole suite, each
// test with a fresh temporary directory dir_. Only a machine without s3rver
// skips; one that has it must be able to start it. A suite that sets up
// more calls S3rverTest::SetUp() first and stops when it skipped or failed.
class S3rverTest : public ::testing::Test {
protected:
    explicit S3rverTest(std::string dirPrefix) : dirPrefix_(std::move(dirPrefix)) {}

    static void SetUpTestSuite() { server_ = std::make_unique<S3rver>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        if (!server_->Installed()) GTEST_SKIP() << server_->Problem();
        ASSERT_FALSE(server_->Endpoint().empty()) << server_->Problem();
        dir_ = makeTempDir(dirPrefix_);
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }

    static const std::string& endpoint() { return server_->Endpoint(); }

    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir_;

private:
    static inline std::unique_ptr<S3rver> server_;
    std::string dirPrefix_;
};

}  // namespace zun::test
