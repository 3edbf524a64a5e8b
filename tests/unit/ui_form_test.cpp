#include "ui/form.hpp"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "ui_pty.hpp"

namespace zun::ui {
namespace {

using testing::Pty;
using testing::ScopedEnv;

constexpr std::string_view kShiftTab = "\x1b[Z";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kLeft = "\x1b[D";
constexpr std::string_view kRight = "\x1b[C";
constexpr std::string_view kCtrlC = "\x03";

class FormTest : public ::testing::Test {
protected:
    // Plain frames make the screen easy to read; colour has its own test.
    ScopedEnv no_color_{"NO_COLOR", "1"};
    ScopedEnv term_{"TERM", "xterm-256color"};
    Pty pty_;

    std::future<Status> Start(std::vector<Field> fields) {
        return std::async(std::launch::async, [this, fields = std::move(fields)]() mutable {
            return RunForm(std::move(fields), TerminalIO{pty_.slave(), pty_.slave()});
        });
    }

    // A child process showing a one-question form on the terminal, which it
    // leaves only when a signal ends it.
    pid_t ForkConfirmForm() {
        const pid_t child = fork();
        if (child == 0) {
            bool yes = false;
            (void)RunForm({Confirm{.title = "Go?", .value = &yes}}, TerminalIO{pty_.slave(), pty_.slave()});
            _exit(0);
        }
        return child;
    }

    // Whether `child` has ended by signal `signo`.
    static bool EndedBy(pid_t child, int signo) {
        int wstatus = 0;
        return waitpid(child, &wstatus, 0) == child && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signo;
    }
};

Validator ProjectDirectoryCheck(std::set<std::string> existing) {
    return [existing = std::move(existing)](const std::string& value) -> std::optional<std::string> {
        if (existing.count(value) != 0) return "project " + value + " already exists";
        if (value.empty()) return "project name is required";
        return std::nullopt;
    };
}

TEST_F(FormTest, ValidationMessageBlocksSubmitUntilValueIsAccepted) {
    std::string dir;
    bool create = false;
    auto result = Start({
        Input{.title = "Project Directory", .value = &dir, .validate = ProjectDirectoryCheck({"shop"})},
        Confirm{.title = "Create Project?", .value = &create},
    });
    ASSERT_TRUE(pty_.WaitFor("Project Directory"));

    pty_.Send("\r");
    ASSERT_TRUE(pty_.WaitFor("project name is required")) << pty_.Frame();

    pty_.Send("shop\r");
    ASSERT_TRUE(pty_.WaitFor("project shop already exists")) << pty_.Frame();
    EXPECT_EQ(pty_.Frame().find("project name is required"), std::string::npos);

    // Editing clears the complaint; the new value passes.
    pty_.Send("\x7f\x7f\x7f\x7fnew");
    ASSERT_TRUE(pty_.WaitFor("> new"));
    EXPECT_EQ(pty_.Frame().find("already exists"), std::string::npos) << pty_.Frame();

    pty_.Send("\r");
    ASSERT_TRUE(pty_.WaitFor("┃ Create Project?")) << pty_.Frame();
    pty_.Send("y\r");
    Status status = pty_.Await(result);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(dir, "new");
    EXPECT_TRUE(create);
}

TEST_F(FormTest, ValidationAlsoGuardsSubmitFromTheLastField) {
    bool first = true;
    std::string name;
    auto result = Start({
        Confirm{.title = "First?", .value = &first},
        Input{.title = "Name", .value = &name, .validate = ProjectDirectoryCheck({})},
    });
    ASSERT_TRUE(pty_.WaitFor("First?"));
    pty_.Send("\t\r");
    ASSERT_TRUE(pty_.WaitFor("project name is required")) << pty_.Frame();
    EXPECT_NE(result.wait_for(std::chrono::milliseconds(100)), std::future_status::ready);
    pty_.Send("x\r");
    Status status = pty_.Await(result);
    ASSERT_TRUE(status);
    EXPECT_EQ(name, "x");
    EXPECT_TRUE(first);
}

TEST_F(FormTest, TabAndShiftTabMoveBetweenFields) {
    std::string first = "pre";
    std::string second;
    bool done = false;
    auto result = Start({
        Input{.title = "First", .value = &first},
        Input{.title = "Second", .value = &second},
        Confirm{.title = "Done?", .value = &done},
    });
    ASSERT_TRUE(pty_.WaitFor("> pre"));

    pty_.Send("1\t");
    ASSERT_TRUE(pty_.WaitFor("┃ Second"));
    pty_.Send("b");
    ASSERT_TRUE(pty_.WaitFor("> b"));
    pty_.Send(kShiftTab);
    ASSERT_TRUE(pty_.WaitFor("┃ First"));
    pty_.Send("2");
    ASSERT_TRUE(pty_.WaitFor("> pre12"));
    pty_.Send(kDown);  // arrows move between text fields too
    ASSERT_TRUE(pty_.WaitFor("┃ Second"));
    pty_.Send("\t");
    ASSERT_TRUE(pty_.WaitFor("┃ Done?"));
    pty_.Send("\r");  // enter on the last field submits
    Status status = pty_.Await(result);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(first, "pre12");
    EXPECT_EQ(second, "b");
    EXPECT_FALSE(done);
}

TEST_F(FormTest, TextEditingKeys) {
    std::string text;
    auto result = Start({Input{.title = "Name", .value = &text}});
    ASSERT_TRUE(pty_.WaitFor("Name"));
    // "héllo", two left, delete-before-cursor, home, insert, end, append.
    pty_.Send("h\xc3\xa9llo");
    pty_.Send(kLeft);
    pty_.Send(kLeft);
    pty_.Send("\x7f");
    pty_.Send("\x01>");
    pty_.Send("\x05!");
    ASSERT_TRUE(pty_.WaitFor("> >h\xc3\xa9lo!")) << pty_.Frame();
    pty_.Send("\r");
    Status status = pty_.Await(result);
    ASSERT_TRUE(status);
    EXPECT_EQ(text, ">h\xc3\xa9lo!");
}

TEST_F(FormTest, SelectMovesWithArrowsFromPreset) {
    std::string branch = "17.0";
    int user = 0;
    bool ok = false;
    auto result = Start({
        SelectValues("Odoo Branch", &branch, {"18.0", "17.0", "16.0"}),
        SelectOf("Odoo User", &user, {{"2\tadmin", 2}, {"7\tdemo", 7}, {"9\tportal", 9}}),
        Confirm{.title = "Select User", .value = &ok},
    });
    ASSERT_TRUE(pty_.WaitFor("> 17.0")) << pty_.Frame();

    pty_.Send(kDown);
    ASSERT_TRUE(pty_.WaitFor("> 16.0"));
    pty_.Send(kDown);  // already on the last option
    pty_.Send(kUp);
    pty_.Send(kUp);
    ASSERT_TRUE(pty_.WaitFor("> 18.0"));
    pty_.Send("j\r");
    ASSERT_TRUE(pty_.WaitFor("> 2\tadmin")) << pty_.Frame();
    pty_.Send(kDown);
    pty_.Send(kDown);
    ASSERT_TRUE(pty_.WaitFor("> 9\tportal"));
    pty_.Send("k\t");
    ASSERT_TRUE(pty_.WaitFor("┃ Select User"));
    pty_.Send("y\r");

    Status status = pty_.Await(result);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(branch, "17.0");
    EXPECT_EQ(user, 7);
    EXPECT_TRUE(ok);
}

TEST_F(FormTest, ConfirmWithCustomLabelsStartsOnPreset) {
    struct Case {
        bool preset;
        std::string keys;
        std::string shown_first;
        bool expected;
    };
    const Case cases[] = {
        {false, "\r", "[ Password ]", false}, {false, std::string(kLeft) + "\r", "[ Password ]", true},
        {true, "\r", "[ Username ]", true},   {true, std::string(kRight) + "\r", "[ Username ]", false},
        {true, "n\r", "[ Username ]", false}, {false, "yn y\r", "[ Password ]", true},
    };
    for (const auto& c : cases) {
        Pty pty;
        bool answer = c.preset;
        auto result = std::async(std::launch::async, [&] {
            return RunForm({Confirm{.title = "Update User or Password",
                                    .value = &answer,
                                    .affirmative = "Username",
                                    .negative = "Password"}},
                           TerminalIO{pty.slave(), pty.slave()});
        });
        ASSERT_TRUE(pty.WaitFor(c.shown_first)) << pty.Frame();
        EXPECT_NE(pty.Frame().find("Username"), std::string::npos);
        pty.Send(c.keys);
        Status status = pty.Await(result);
        ASSERT_TRUE(status);
        EXPECT_EQ(answer, c.expected) << "preset " << c.preset << " keys " << c.keys;
    }
}

bool SameAttributes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(FormTest, CtrlCAbortsKeepsBindingsAndRestoresTerminal) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &before), 0);

    std::string name = "keep";
    bool yes = false;
    auto result = Start({
        Input{.title = "Name", .value = &name},
        Confirm{.title = "Go?", .value = &yes},
    });
    ASSERT_TRUE(pty_.WaitFor("Name"));
    termios during{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw while the form runs

    pty_.Send("changed\ty");
    ASSERT_TRUE(pty_.WaitFor("[ Yes ]"));
    pty_.Send(kCtrlC);
    Status status = pty_.Await(result);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(ErrUserAborted));
    EXPECT_EQ(status.error().message(), "user aborted");
    EXPECT_EQ(name, "keep");
    EXPECT_FALSE(yes);

    termios after{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &after), 0);
    EXPECT_TRUE(SameAttributes(before, after));
    // The cursor is visible again at the end.
    EXPECT_EQ(pty_.raw().rfind("\x1b[?25h"), pty_.raw().rfind("\x1b[?25"));
}

TEST_F(FormTest, HangUpEndsTheFormWithAnError) {
    std::string name;
    auto result = Start({Input{.title = "Name", .value = &name}});
    ASSERT_TRUE(pty_.WaitFor("Name"));
    pty_.HangUp();
    Status status = pty_.Await(result);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message().find("cannot read from terminal"), std::string::npos);
}

TEST_F(FormTest, MaskedInputNeverEchoesTheSecret) {
    std::string password;
    auto result =
        Start({Input{.title = "Please enter the new password:", .value = &password, .prompt = ">", .masked = true}});
    ASSERT_TRUE(pty_.WaitFor("Please enter the new password:"));
    pty_.Send("s3cr\xc3\xa9t");
    ASSERT_TRUE(pty_.WaitFor(">******")) << pty_.Frame();
    pty_.Send("\r");
    Status status = pty_.Await(result);
    ASSERT_TRUE(status);
    EXPECT_EQ(password, "s3cr\xc3\xa9t");
    EXPECT_EQ(pty_.raw().find("s3cr"), std::string::npos);
}

TEST_F(FormTest, EmptySelectYieldsNothingAndKeepsTarget) {
    std::string branch = "unchanged";
    auto result = Start({SelectValues("Odoo Branch", &branch, {})});
    ASSERT_TRUE(pty_.WaitFor("(no options)"));
    pty_.Send("\r");
    Status status = pty_.Await(result);
    ASSERT_TRUE(status);
    EXPECT_EQ(branch, "unchanged");
}

TEST_F(FormTest, LongSelectScrollsToKeepTheCursorInView) {
    std::vector<std::string> values;
    for (int i = 0; i < 20; ++i) values.push_back("option-" + std::to_string(i));
    std::string chosen;
    auto result = Start({SelectValues("Pick", &chosen, values)});
    ASSERT_TRUE(pty_.WaitFor("> option-0"));
    EXPECT_EQ(pty_.Frame().find("option-8"), std::string::npos);
    for (int i = 0; i < 15; ++i) pty_.Send(kDown);
    ASSERT_TRUE(pty_.WaitFor("> option-15")) << pty_.Frame();
    EXPECT_EQ(pty_.Frame().find("option-0\n"), std::string::npos);
    pty_.Send("\r");
    ASSERT_TRUE(pty_.Await(result));
    EXPECT_EQ(chosen, "option-15");
}

TEST_F(FormTest, TerminationSignalRestoresTerminalBeforeTheProcessEnds) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &before), 0);
    const pid_t child = ForkConfirmForm();
    ASSERT_GE(child, 0);
    ASSERT_TRUE(pty_.WaitFor("Go?"));
    termios during{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &during), 0);
    EXPECT_FALSE(SameAttributes(before, during));

    kill(child, SIGTERM);
    EXPECT_TRUE(EndedBy(child, SIGTERM));
    termios after{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &after), 0);
    EXPECT_TRUE(SameAttributes(before, after));
}

TEST_F(FormTest, EveryEndingSignalRestoresTheTerminal) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &before), 0);
    for (int signo : {SIGPIPE, SIGUSR1, SIGALRM}) {
        const pid_t child = ForkConfirmForm();
        ASSERT_GE(child, 0);
        ASSERT_TRUE(pty_.WaitFor("Go?"));
        kill(child, signo);
        EXPECT_TRUE(EndedBy(child, signo)) << strsignal(signo);
        termios after{};
        ASSERT_EQ(tcgetattr(pty_.slave(), &after), 0);
        EXPECT_TRUE(SameAttributes(before, after)) << strsignal(signo);
        pty_.Drain(20);
    }
}

// Polls the terminal until its attributes equal (or differ from) `reference`.
bool AwaitAttributes(int fd, const termios& reference, bool same) {
    for (int i = 0; i < 500; ++i) {
        termios now{};
        if (tcgetattr(fd, &now) == 0 && SameAttributes(now, reference) == same) return true;
        usleep(10000);
    }
    return false;
}

TEST_F(FormTest, StopRestoresTheTerminalAndContinueTakesItBackAndRedraws) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &before), 0);
    int pid_pipe[2];
    ASSERT_EQ(pipe(pid_pipe), 0);
    // A session of its own whose leader waits for the form's process group,
    // so that group is not orphaned and SIGTSTP really stops it.
    pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        setsid();
        ioctl(pty_.slave(), TIOCSCTTY, 0);
        pid_t form = fork();
        if (form == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(pty_.slave(), getpgrp());
            signal(SIGTTOU, SIG_DFL);
            bool yes = false;
            Status status = RunForm({Confirm{.title = "Go?", .value = &yes}}, TerminalIO{pty_.slave(), pty_.slave()});
            _exit(status && yes ? 0 : 3);
        }
        [[maybe_unused]] ssize_t sent = write(pid_pipe[1], &form, sizeof form);
        int wstatus = 0;
        while (waitpid(form, &wstatus, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 4);
    }
    pid_t form = 0;
    ASSERT_EQ(read(pid_pipe[0], &form, sizeof form), static_cast<ssize_t>(sizeof form));
    ASSERT_TRUE(pty_.WaitFor("Go?"));
    ASSERT_TRUE(AwaitAttributes(pty_.slave(), before, false));

    kill(form, SIGTSTP);
    EXPECT_TRUE(AwaitAttributes(pty_.slave(), before, true)) << "stopped with the terminal still raw";
    const std::size_t drawn = pty_.raw().size();

    kill(form, SIGCONT);
    EXPECT_TRUE(AwaitAttributes(pty_.slave(), before, false)) << "continued without raw mode";
    // A loaded machine may take a while to schedule the redraw.
    for (int waited = 0; waited < 30 && pty_.raw().find("Go?", drawn) == std::string::npos; ++waited) pty_.Drain(100);
    EXPECT_NE(pty_.raw().find("Go?", drawn), std::string::npos) << "no redraw after continuing";

    pty_.Send(std::string(kLeft) + "\r");
    int wstatus = 0;
    ASSERT_EQ(waitpid(leader, &wstatus, 0), leader);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    EXPECT_TRUE(AwaitAttributes(pty_.slave(), before, true));
}

TEST(SelectOf, LabelledStringOptionsPresetFromTargetAndStoreByIndex) {
    std::string edition = "community";
    Select select = SelectOf("Odoo Edition", &edition, {{"Enterprise", "enterprise"}, {"Community", "community"}});
    EXPECT_EQ(select.labels, (std::vector<std::string>{"Enterprise", "Community"}));
    EXPECT_EQ(select.selected, 1u);
    select.store(0);
    EXPECT_EQ(edition, "enterprise");

    std::string missing = "none";
    EXPECT_EQ(SelectValues("Odoo Branch", &missing, {"18.0", "17.0"}).selected, 0u);
}

TEST(FormNoTerminal, FailsAtOnceWhenInputIsNoTerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool yes = false;
    Status status = RunForm({Confirm{.title = "Go?", .value = &yes}}, TerminalIO{fds[0], fds[1]});
    close(fds[0]);
    close(fds[1]);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(ErrNotTerminal));
    EXPECT_EQ(status.error().message(), "cannot show a form: standard input is not a terminal");
}

TEST(FormColour, DrawsWithColourCodesOnAColourTerminal) {
    ScopedEnv no_color("NO_COLOR", nullptr);
    ScopedEnv term("TERM", "xterm-256color");
    ScopedEnv colorterm("COLORTERM", nullptr);
    Pty pty;
    bool yes = true;
    auto result = std::async(std::launch::async, [&] {
        return RunForm({Confirm{.title = "Go?", .value = &yes}}, TerminalIO{pty.slave(), pty.slave()});
    });
    ASSERT_TRUE(pty.WaitFor("[ Yes ]"));
    EXPECT_NE(pty.raw().find("\x1b[1;38;5;99m[ Yes ]\x1b[0m"), std::string::npos);
    pty.Send("\r");
    ASSERT_TRUE(pty.Await(result));
    EXPECT_TRUE(yes);
}

}  // namespace
}  // namespace zun::ui
