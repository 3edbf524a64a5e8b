#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "host/process.hpp"

namespace zun::host {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) { return text.ends_with(suffix); }

TEST(ShellCmd, SucceedsForZeroExit) { EXPECT_TRUE(ShellCmd("true", {})); }

TEST(ShellCmd, FailedGitCloneReportsExitStatus128) {
    auto dir = std::filesystem::temp_directory_path() / ("zun-shellcmd-" + std::to_string(::getpid()));
    auto status = ShellCmd("git", {"clone", "--quiet", (dir / "no-such-repo").string(), (dir / "out").string()});
    ASSERT_FALSE(status);
    const std::string& text = status.error().message();
    EXPECT_TRUE(text.starts_with("failed to exec command ")) << text;
    EXPECT_TRUE(endsWith(text, "exit status 128")) << text;
    std::filesystem::remove_all(dir);
}

TEST(ShellCmdTerse, ArgumentsReachTheProgramUninterpreted) {
    const std::string tricky = "a b; echo injected $(echo x) `id` > /dev/null";
    auto [output, status] = ShellCmdTerse("printf", {"%s", tricky});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(output, tricky);
}

TEST(ShellCmd, MissingProgramIsReportedAsExecFailure) {
    auto status = ShellCmd("zun-no-such-program", {"x"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "failed to exec command exec: \"zun-no-such-program\": executable file not found in $PATH");
    ASSERT_NE(status.error().cause(), nullptr);
}

TEST(ShellCmd, KilledProgramNamesTheSignal) {
    auto status = ShellCmd("sh", {"-c", "kill -KILL $$"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "failed to exec command signal: killed");
}

TEST(ShellCmdTerse, CapturesStdoutAndStderrTogether) {
    auto [output, status] = ShellCmdTerse("sh", {"-c", "echo one; echo two >&2; echo three"});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(output, "one\ntwo\nthree\n");
}

TEST(ShellCmdTerse, KeepsOutputOnFailure) {
    auto [output, status] = ShellCmdTerse("sh", {"-c", "echo partial; echo broken >&2; exit 3"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "err: exit status 3");
    EXPECT_EQ(output, "partial\nbroken\n");
}

TEST(ShellCmdTerse, StandardInputIsEmpty) {
    auto [output, status] = ShellCmdTerse("cat", {});
    ASSERT_TRUE(status);
    EXPECT_EQ(output, "");
}

TEST(ShellCmdTerse, MissingProgram) {
    auto [output, status] = ShellCmdTerse("zun-no-such-program", {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "err: exec: \"zun-no-such-program\": executable file not found in $PATH");
    EXPECT_EQ(output, "");
}

TEST(ShellCmdTerse, LargeOutputIsReadCompletely) {
    auto [output, status] = ShellCmdTerse("head", {"-c", "1000000", "/dev/zero"});
    ASSERT_TRUE(status);
    EXPECT_EQ(output.size(), 1000000u);
}

TEST(ShellCmdTerse, EnvironmentEntriesReplaceOrAddVariables) {
    ::setenv("ZUN_TEST_REPLACED", "old", 1);
    auto run = ShellCmdTerse("env", {}, {"ZUN_TEST_REPLACED=new", "ZUN_TEST_ADDED=1"});
    ::unsetenv("ZUN_TEST_REPLACED");
    ASSERT_TRUE(run.status) << run.output;
    EXPECT_NE(run.output.find("\nZUN_TEST_REPLACED=new\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ZUN_TEST_REPLACED=old"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\nZUN_TEST_ADDED=1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("PATH="), std::string::npos) << "the rest of the environment is kept";
}

// Started with its standard streams closed, a program must not hand their
// numbers to the descriptors it opens later (an eventfd read as input).
TEST(OpenClosedStandardStreams, ClosedStreamsBecomeDevNull) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        OpenClosedStandardStreams();
        int event = ::eventfd(0, 0);
        struct stat null_device {};
        if (::stat("/dev/null", &null_device) != 0) ::_exit(10);
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat seen {};
            if (::fstat(fd, &seen) != 0) ::_exit(11 + fd);
            if (seen.st_rdev != null_device.st_rdev || !S_ISCHR(seen.st_mode)) ::_exit(14 + fd);
        }
        int flags = ::fcntl(0, F_GETFL);
        if ((flags & O_ACCMODE) != O_RDONLY || (::fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY) ::_exit(17);
        ::_exit(event > 2 ? 0 : 18);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OpenClosedStandardStreams, OpenStreamsAreLeftAlone) {
    struct stat before {};
    ASSERT_EQ(::fstat(2, &before), 0);
    OpenClosedStandardStreams();
    struct stat after {};
    ASSERT_EQ(::fstat(2, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_dev, after.st_dev);
}

}  // namespace
}  // namespace zun::host

namespace zun::host {
namespace {

// The bytes a program writes to this process's standard output and standard
// error while `run` runs, each stream sent into a file of its own.
struct Streams {
    std::string out, err;
};

Streams captureStreams(const std::function<void()>& run) {
    char outName[] = "/tmp/host_process_out.XXXXXX";
    char errName[] = "/tmp/host_process_err.XXXXXX";
    const int outFd = ::mkstemp(outName);
    const int errFd = ::mkstemp(errName);
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    run();
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    for (int fd : {savedOut, savedErr, outFd, errFd}) ::close(fd);
    auto read = [](const char* name) {
        std::ifstream in(name);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ::unlink(name);
        return text;
    };
    return {read(outName), read(errName)};
}

TEST(ShellCmdOnStderr, StandardOutputOfTheProgramGoesToStandardError) {
    Status status;
    Streams streams = captureStreams([&] { status = ShellCmdOnStderr("echo", {"HEAD is now at"}); });
    EXPECT_TRUE(status);
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(streams.err, "HEAD is now at\n");

    streams = captureStreams([&] { status = ShellCmd("echo", {"data"}); });
    EXPECT_EQ(streams.out, "data\n");
    EXPECT_EQ(streams.err, "");
}

TEST(ShellCmdOnStderr, FailureNamesTheExitStatus) {
    auto status = ShellCmdOnStderr("false", {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "failed to exec command exit status 1");
}

}  // namespace
}  // namespace zun::host
