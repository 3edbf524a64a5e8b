#include "ui/confirm.hpp"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "ui_pty.hpp"

namespace zun::ui {
namespace {

using testing::Pty;
using testing::ScopedEnv;

constexpr std::string_view kFirst = "Are you sure you want to destroy shop?";
constexpr std::string_view kSecond = "Are you really sure you want to destroy shop?";

class AreYouSureTest : public ::testing::Test {
protected:
    ScopedEnv no_color_{"NO_COLOR", "1"};
    Pty pty_;

    std::future<bool> Ask() {
        return std::async(std::launch::async, [this] {
            return AreYouSure("destroy shop", {pty_.slave(), pty_.slave()});
        });
    }
};

TEST_F(AreYouSureTest, NoAtFirstQuestionAsksNothingMore) {
    auto answer = Ask();
    ASSERT_TRUE(pty_.WaitFor(kFirst));
    EXPECT_NE(pty_.Frame().find("[ No ]"), std::string::npos);  // starts at no
    pty_.Send("\r");
    EXPECT_FALSE(pty_.Await(answer));
    EXPECT_EQ(pty_.raw().find("really"), std::string::npos);
}

TEST_F(AreYouSureTest, YesThenNoIsNo) {
    auto answer = Ask();
    ASSERT_TRUE(pty_.WaitFor(kFirst));
    pty_.Send("y\r");
    ASSERT_TRUE(pty_.WaitFor(kSecond));
    EXPECT_NE(pty_.Frame().find("[ No ]"), std::string::npos);
    pty_.Send("\r");
    EXPECT_FALSE(pty_.Await(answer));
}

TEST_F(AreYouSureTest, YesTwiceIsYes) {
    auto answer = Ask();
    ASSERT_TRUE(pty_.WaitFor(kFirst));
    pty_.Send("y\r");
    ASSERT_TRUE(pty_.WaitFor(kSecond));
    pty_.Send("\x1b[D\r");
    EXPECT_TRUE(pty_.Await(answer));
}

TEST_F(AreYouSureTest, AbortAtEitherQuestionWarnsAndSaysNo) {
    for (int question = 0; question < 2; ++question) {
        Pty pty;
        ::testing::internal::CaptureStderr();
        auto answer = std::async(std::launch::async, [&] {
            return AreYouSure("destroy shop", {pty.slave(), pty.slave()});
        });
        ASSERT_TRUE(pty.WaitFor(kFirst));
        if (question == 1) {
            pty.Send("y\r");
            ASSERT_TRUE(pty.WaitFor(kSecond));
        }
        pty.Send("\x03");
        bool yes = pty.Await(answer);
        std::string warnings = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(yes);
        EXPECT_EQ(warnings, "prompt failed: user aborted\n");
    }
}

TEST(AreYouSure, NoTerminalWarnsAndSaysNo) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ::testing::internal::CaptureStderr();
    bool yes = AreYouSure("reset the database", {fds[0], fds[1]});
    std::string warnings = ::testing::internal::GetCapturedStderr();
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(yes);
    EXPECT_EQ(warnings, "prompt failed: cannot show a form: standard input is not a terminal\n");
}

}  // namespace
}  // namespace zun::ui
