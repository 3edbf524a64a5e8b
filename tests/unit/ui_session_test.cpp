#include "ui/session.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ui_pty.hpp"

namespace zun::ui {
namespace {

using testing::Pty;

bool isRaw(int fd) {
    termios now{};
    if (tcgetattr(fd, &now) != 0) return false;
    return (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

bool sameSettings(int fd, const termios& before) {
    termios now{};
    tcgetattr(fd, &now);
    return now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag && now.c_lflag == before.c_lflag &&
           now.c_cflag == before.c_cflag;
}

termios settingsOf(int fd) {
    termios settings{};
    tcgetattr(fd, &settings);
    return settings;
}

// The events that arrive within `timeout_ms`.
std::vector<SessionEvent> waitEvents(SessionTerminal& session, std::size_t wanted, int timeout_ms = 2000) {
    std::vector<SessionEvent> events;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (events.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{session.EventFd(), POLLIN, 0};
        poll(&ready, 1, 50);
        for (auto& event : session.TakeEvents()) events.push_back(event);
    }
    return events;
}

TEST(SessionTerminal, RawWhileOpenAndRestoredAfter) {
    Pty pty;
    const termios before = settingsOf(pty.slave());
    ASSERT_FALSE(isRaw(pty.slave()));
    {
        auto session = SessionTerminal::Open({.fd = pty.slave(), .raw = true});
        ASSERT_TRUE(session) << session.error().message();
        EXPECT_TRUE(isRaw(pty.slave()));
    }
    EXPECT_TRUE(sameSettings(pty.slave(), before));
}

TEST(SessionTerminal, RestoredWhenAnExceptionLeaves) {
    Pty pty;
    const termios before = settingsOf(pty.slave());
    try {
        auto session = SessionTerminal::Open({.fd = pty.slave(), .raw = true});
        ASSERT_TRUE(session);
        ASSERT_TRUE(isRaw(pty.slave()));
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(sameSettings(pty.slave(), before));
}

TEST(SessionTerminal, NotATerminalFailsAndChangesNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto session = SessionTerminal::Open({.fd = fds[0], .raw = true});
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().message().starts_with("could not set terminal to raw mode: ")) << session.error().message();
    // The slot is free again, and SIGTERM's disposition was not touched.
    struct sigaction current {};
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    auto again = SessionTerminal::Open({.fd = fds[0], .raw = false});
    EXPECT_TRUE(again) << again.error().message();
    close(fds[0]);
    close(fds[1]);
}

TEST(SessionTerminal, OneSessionAtATime) {
    Pty pty;
    auto first = SessionTerminal::Open({.fd = pty.slave(), .raw = true});
    ASSERT_TRUE(first);
    EXPECT_FALSE(SessionTerminal::Open({.fd = pty.slave(), .raw = true}));
}

TEST(SessionTerminal, TerminatingSignalsAreQueuedNotFatal) {
    Pty pty;
    auto session = SessionTerminal::Open({.fd = pty.slave(), .raw = true});
    ASSERT_TRUE(session);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) raise(signo);
    auto events = waitEvents(**session, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (SessionEvent{SessionEvent::Kind::Signal, SIGTERM, {}}));
    EXPECT_EQ(events[1], (SessionEvent{SessionEvent::Kind::Signal, SIGINT, {}}));
    EXPECT_EQ(events[2], (SessionEvent{SessionEvent::Kind::Signal, SIGHUP, {}}));
}

TEST(SessionTerminal, WindowChangeGivesTheNewSize) {
    Pty pty;
    auto session = SessionTerminal::Open({.fd = pty.slave(), .raw = true});
    ASSERT_TRUE(session);
    winsize size{};
    size.ws_col = 132;
    size.ws_row = 41;
    ASSERT_EQ(ioctl(pty.slave(), TIOCSWINSZ, &size), 0);
    raise(SIGWINCH);
    auto events = waitEvents(**session, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (SessionEvent{SessionEvent::Kind::Resize, 0, {132, 41}}));
}

TEST(SessionTerminal, WithoutTerminalSignalsStillQueuedAndWindowChangesIgnored) {
    auto session = SessionTerminal::Open({.fd = -1, .raw = false});
    ASSERT_TRUE(session);
    raise(SIGWINCH);
    raise(SIGTERM);
    auto events = waitEvents(**session, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].signal, SIGTERM);
}

TEST(SessionTerminal, PreviousDispositionsComeBack) {
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    {
        auto session = SessionTerminal::Open({.fd = -1, .raw = false});
        ASSERT_TRUE(session);
        struct sigaction during {};
        sigaction(SIGTERM, nullptr, &during);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Runs a child process holding a raw session on the pty and returns its pid;
// the child exits 0 once its session ends normally after SIGUSR1.
pid_t childWithSession(int fd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    auto session = SessionTerminal::Open({.fd = fd, .raw = true});
    if (!session) _exit(3);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    int signo = 0;
    sigwait(&usr1, &signo);
    session->reset();
    _exit(0);
}

bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        usleep(10'000);
    }
    return false;
}

TEST(SessionTerminal, StoppedSessionHandsTheTerminalBackAndTakesItAgain) {
    Pty pty;
    const termios before = settingsOf(pty.slave());
    pid_t child = childWithSession(pty.slave());
    ASSERT_TRUE(waitUntil([&] { return isRaw(pty.slave()); }));

    kill(child, SIGTSTP);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_TRUE(sameSettings(pty.slave(), before));

    kill(child, SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return isRaw(pty.slave()); }));

    kill(child, SIGUSR1);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(sameSettings(pty.slave(), before));
}

TEST(SessionTerminal, FatalSignalRestoresBeforeTheEnd) {
    Pty pty;
    const termios before = settingsOf(pty.slave());
    pid_t child = childWithSession(pty.slave());
    ASSERT_TRUE(waitUntil([&] { return isRaw(pty.slave()); }));
    kill(child, SIGQUIT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT);
    EXPECT_TRUE(sameSettings(pty.slave(), before));
}

TEST(SessionTerminal, TerminateSignalDoesNotEndTheSessionHolder) {
    Pty pty;
    pid_t child = childWithSession(pty.slave());
    ASSERT_TRUE(waitUntil([&] { return isRaw(pty.slave()); }));
    kill(child, SIGTERM);
    kill(child, SIGHUP);
    usleep(100'000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child ended";
    kill(child, SIGUSR1);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TerminalSize, ReadFromTheTerminalOrNone) {
    Pty pty;
    EXPECT_EQ(GetTerminalSize(pty.slave()), (TerminalSize{80, 24}));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(GetTerminalSize(fds[0]), std::nullopt);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace zun::ui
