// The line of a wait: counting seconds in place on a terminal, cleared at
// the end; one plain line anywhere else.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ui/elapsed.hpp"
#include "ui_pty.hpp"

namespace zun::ui {
namespace {

// Standard error pointed at `fd` for the lifetime of the object.
class StderrTo {
public:
    explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    StderrTo(const StderrTo&) = delete;
    StderrTo& operator=(const StderrTo&) = delete;
    ~StderrTo() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(ElapsedLine, CountsOnATerminalAndClearsItself) {
    testing::Pty pty;
    testing::ScopedEnv term("TERM", "dumb");
    {
        StderrTo redirected(pty.slave());
        ElapsedLine line("creating db from image pg");
        EXPECT_TRUE(pty.WaitFor("creating db from image pg 0s"));
        EXPECT_TRUE(pty.WaitFor("creating db from image pg 1s", 3000)) << pty.raw();
        const auto took = line.Done();
        EXPECT_GE(took, std::chrono::seconds(1));
    }
    pty.Drain(50);
    // The last thing drawn clears the line: the next output starts on a
    // clean one, and no line break was added.
    EXPECT_TRUE(pty.raw().ends_with("\r\x1b[K")) << pty.raw();
    EXPECT_EQ(pty.raw().find('\n'), std::string::npos) << pty.raw();
}

TEST(ElapsedLine, ElsewhereIsOnePlainLine) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    {
        StderrTo redirected(ends[1]);
        ElapsedLine line("waiting for PostgreSQL in db");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ::close(ends[1]);
    std::string out(256, '\0');
    const ssize_t got = ::read(ends[0], out.data(), out.size());
    ::close(ends[0]);
    ASSERT_GT(got, 0);
    out.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(out, "waiting for PostgreSQL in db\n");
}

}  // namespace
}  // namespace zun::ui
