#include "ui/style.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "ui_pty.hpp"

namespace zun::ui {
namespace {

using testing::Pty;
using testing::ScopedEnv;

TEST(ColorProfile, DecidedFromTerminalAndEnvironment) {
    struct Case {
        TermFacts facts;
        ColorProfile want;
    };
    const Case cases[] = {
        {{true, "xterm-256color", "truecolor", false}, ColorProfile::TrueColor},
        {{true, "xterm", "24bit", false}, ColorProfile::TrueColor},
        {{true, "xterm-256color", "", false}, ColorProfile::Ansi256},
        {{true, "screen-256color", "yes", false}, ColorProfile::Ansi256},
        {{true, "xterm", "", false}, ColorProfile::Ansi16},
        {{true, "linux", "", false}, ColorProfile::Ansi16},
        {{true, "dumb", "truecolor", false}, ColorProfile::None},
        {{true, "", "", false}, ColorProfile::None},
        {{true, "xterm-256color", "truecolor", true}, ColorProfile::None},
        {{false, "xterm-256color", "truecolor", false}, ColorProfile::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DetectProfile(c.facts), c.want)
            << "tty=" << c.facts.is_terminal << " TERM=" << c.facts.term << " COLORTERM=" << c.facts.colorterm
            << " NO_COLOR=" << c.facts.no_color;
    }
}

TEST(ColorDegrade, HexToNearestPaletteEntry) {
    struct Case {
        const char* hex;
        int ansi256;
        int ansi16;
    };
    const Case cases[] = {
        {"#EEEEEE", 255, 15},                                            // grey ramp 238
        {"#777777", 243, 8},                                             // grey ramp 118
        {"#AAAAAA", 248, 7},                                             // grey 168 beats cube 175
        {"#228822", 28, 2},                                              // cube (0,135,0)
        {"#FF8800", 208, 11},                                            // cube (255,135,0)
        {"#EE0000", 196, 9},                                             // cube (255,0,0)
        {"#000000", 16, 0},   {"#FFFFFF", 231, 15}, {"#5F87AF", 67, 8},  // exactly a cube entry
        {"#080808", 232, 0},                                             // exactly the darkest grey
    };
    for (const auto& c : cases) {
        Color color = Color::Hex(c.hex);
        EXPECT_EQ(color.ForegroundCode(ColorProfile::Ansi256), "38;5;" + std::to_string(c.ansi256)) << c.hex;
        const int sgr = c.ansi16 < 8 ? 30 + c.ansi16 : 90 + c.ansi16 - 8;
        EXPECT_EQ(color.ForegroundCode(ColorProfile::Ansi16), std::to_string(sgr)) << c.hex;
    }
    EXPECT_EQ(Color::Hex("#FF8800").ForegroundCode(ColorProfile::TrueColor), "38;2;255;136;0");
    EXPECT_EQ(Color::Ansi256(99).ForegroundCode(ColorProfile::TrueColor), "38;5;99");
    // Palette colours degrade through their RGB value: 196 is (255,0,0).
    EXPECT_EQ(Color::Ansi256(196).ForegroundCode(ColorProfile::Ansi16), "91");
    EXPECT_EQ(Color::Ansi256(2).ForegroundCode(ColorProfile::Ansi16), "32");
    EXPECT_TRUE(Color::Hex("#12345").empty());
    EXPECT_TRUE(Color::Hex("#GG0000").empty());
}

TEST(StyleRender, CodesPerProfileAndPlainWithoutColour) {
    EXPECT_EQ(Warning.Render("careful", ColorProfile::TrueColor), "\x1b[1;38;2;255;136;0mcareful\x1b[0m");
    EXPECT_EQ(Warning.Render("careful", ColorProfile::Ansi256), "\x1b[1;38;5;208mcareful\x1b[0m");
    EXPECT_EQ(Error.Render("broken", ColorProfile::Ansi16), "\x1b[1;91mbroken\x1b[0m");
    EXPECT_EQ(EvenRow.Render("row", ColorProfile::Ansi256), "\x1b[38;5;243mrow\x1b[0m");
    EXPECT_EQ(Style{}.Render("plain", ColorProfile::Ansi256), "plain");
    EXPECT_EQ((Style{Color{}, true}.Render("bold", ColorProfile::Ansi16)), "\x1b[1mbold\x1b[0m");
    for (Style style : {Header, EvenRow, OddRow, Step, SubStep, Success, Info, Warning, Error}) {
        EXPECT_EQ(style.Render("text", ColorProfile::None), "text");
    }
}

TEST(StyleRender, FollowsTheStreamBehindTheDescriptor) {
    ScopedEnv term("TERM", "xterm-256color");
    ScopedEnv colorterm("COLORTERM", nullptr);
    Pty pty;
    {
        ScopedEnv no_color("NO_COLOR", nullptr);
        EXPECT_EQ(Success.Render("done", pty.slave()), "\x1b[38;5;28mdone\x1b[0m");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        EXPECT_EQ(Success.Render("done", fds[1]), "done");
        close(fds[0]);
        close(fds[1]);
    }
    {
        ScopedEnv no_color("NO_COLOR", "1");
        EXPECT_EQ(Success.Render("done", pty.slave()), "done");
    }
    {
        ScopedEnv no_color("NO_COLOR", "");  // empty counts as unset
        EXPECT_EQ(Success.Render("done", pty.slave()), "\x1b[38;5;28mdone\x1b[0m");
    }
}

TEST(StyleRender, PrintlnWritesOneLineToStandardError) {
    ::testing::internal::CaptureStderr();
    Step.Println("Starting shop");
    Warning.PrintFormatted("{} {}", "shop", "stopped, please start");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Starting shop\nshop stopped, please start\n");
}

}  // namespace
}  // namespace zun::ui
