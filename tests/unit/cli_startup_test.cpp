// The commands that only print must start without the plugin modules and
// the libraries behind them (libcurl, libpq and libpqxx, libssl, libcrypto: opened on
// the first download, database or connection only),
// without the network module (opened on the first connection) and without
// libgit2 (not used at all); a command that talks to the daemon over its unix
// socket opens the network module built without TLS, and never libssl nor
// libcrypto. The dynamic loader's log of a run lists every library it opens,
// at start-up and by dlopen.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct LoaderRun {
    int status = -1;
    std::string log;  // standard error: the loader's log and zun's own
};

LoaderRun runWithLoaderLog(const std::vector<std::string>& args, const fs::path& root) {
    fs::path logFile = root / "stderr";
    std::vector<std::string> env = {
        "HOME=" + root.string(), "XDG_CONFIG_HOME=" + (root / "config").string(), "PATH=/usr/bin:/bin", "NO_COLOR=1",
        "LD_DEBUG=libs",
    };
    std::vector<char*> envp, argv;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = ZUN_EXECUTABLE;
    std::vector<std::string> copy = args;
    argv.push_back(program.data());
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        int err = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    LoaderRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    run.log = text.str();
    return run;
}

class StartupLibraries : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zun-startup-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_P(StartupLibraries, NoPluginModuleNorTheLibrariesBehindThemIsLoaded) {
    LoaderRun run = runWithLoaderLog(GetParam(), root_);
    EXPECT_EQ(run.status, 0) << run.log;
    // The log is there: the C library is always opened.
    ASSERT_NE(run.log.find("find library=libc.so.6"), std::string::npos) << run.log;
    for (const char* library : {"zun-download", "zun-pq", "zun-crypto", "zun-net", "zun-s3", "libpq.so", "libpqxx",
                                "libgit2", "libcurl", "libssl", "libcrypto", "libboost"}) {
        EXPECT_EQ(run.log.find(library), std::string::npos) << library;
    }
}

TEST_F(StartupLibraries, DaemonOverUnixSocketOpensTheNetworkModuleWithoutTls) {
    fs::create_directories(root_ / "config" / "zun");
    fs::create_directories(root_ / "projects");
    std::ofstream(root_ / "config" / "zun" / "zun.yaml")
        << "dirs:\n    repo: " << (root_ / "repos").string() << "\n    project: " << (root_ / "projects").string()
        << "\nincus:\n    socket: " << (root_ / "missing.socket").string()
        << "\n    type: unix\n    url: http://localhost\n";
    LoaderRun run = runWithLoaderLog({"ps"}, root_);
    // No daemon listens there: the command fails after opening the module.
    EXPECT_NE(run.status, 0) << run.log;
    EXPECT_NE(run.log.find("missing.socket"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("zun-net-plain.so"), std::string::npos) << run.log;
    for (const char* library : {"zun-net.so", "libssl", "libcrypto"}) {
        EXPECT_EQ(run.log.find(library), std::string::npos) << library;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, StartupLibraries,
                         ::testing::Values(std::vector<std::string>{"version"},
                                           std::vector<std::string>{"config", "show"},
                                           std::vector<std::string>{"__complete", "switch", ""}));

}  // namespace
