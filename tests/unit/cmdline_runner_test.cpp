// The runner: exit status and the one failure report, and the standard
// commands, which take their names from the program's root command.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/runner.hpp"
#include "test_support.hpp"

namespace zun::cmdline {
namespace {

namespace fs = std::filesystem;

Command toolTree(const std::string& program) {
    Command root{.Use = program, .Short = "A tool"};
    root.add(Command{.Use = "fine", .Short = "Succeeds", .Run = [](const Invocation&) -> Status { return {}; }});
    root.add(Command{.Use = "broken", .Short = "Fails", .Run = [](const Invocation&) -> Status {
                         return fail(Error("disk on fire"));
                     }});
    root.add(Command{.Use = "remote",
                     .Short = "Passes on the status of a program it ran",
                     .Run = [](const Invocation&) -> Status { return fail(Error::withExitStatus("", 7)); }});
    root.add(
        Command{.Use = "hinted", .Short = "Fails with a fix", .Run = [](const Invocation&) -> Status {
                    Error missing =
                        errorf("repo version 17.0 does not exist").withHint("please download the repo version 17.0");
                    return fail(wrap(missing, "instance mounts: {}", missing));
                }});
    root.add(Command{.Use = "partial", .Short = "Prints data, then fails", .Run = [](const Invocation&) -> Status {
                         std::fputs("/srv/projects/shop\n", stdout);
                         return fail(Error("not in a project directory"));
                     }});
    addStandardCommands(root, "1.2.3");
    return root;
}

struct Printed {
    int status;
    std::string out;
    std::string err;
};

Printed run(const Command& root, const std::vector<std::string>& words) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = execute(root, words);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {status, out, ::testing::internal::GetCapturedStderr()};
}

TEST(Runner, EveryFailureExitsOneAndIsPrintedOnce) {
    const Command root = toolTree("tool");
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string err;
    };
    // Standard output carries the command's data only, never failure text.
    const std::vector<Case> cases = {
        {{"fine"}, 0, "", ""},
        {{"broken"}, 1, "", "disk on fire\n"},
        {{"hinted"},
         1,
         "",
         "instance mounts: repo version 17.0 does not exist\nplease download the repo version 17.0\n"},
        {{"partial"}, 1, "/srv/projects/shop\n", "not in a project directory\n"},
        {{"remote"}, 7, "", ""},
        {{"nope"}, 1, "", "unknown command \"nope\" for \"tool\"\n"},
        {{"fine", "--bad"}, 1, "", "unknown flag: --bad\n"},
    };
    for (const Case& c : cases) {
        Printed printed = run(root, c.words);
        EXPECT_EQ(printed.status, c.status) << c.words[0];
        EXPECT_EQ(printed.out, c.out) << c.words[0];
        EXPECT_EQ(printed.err, c.err) << c.words[0];
    }
}

TEST(Runner, FailureTextOnATerminalAndElsewhere) {
    struct Case {
        std::string name;
        Error error;
        std::optional<ui::ColorProfile> terminal;
        std::string text;
    };
    const Error missing = errorf("repo version 17.0 does not exist").withHint("please download the repo version 17.0");
    const std::vector<Case> cases = {
        {"plain", Error("disk on fire"), std::nullopt, "disk on fire\n"},
        {"plain with hint", missing, std::nullopt,
         "repo version 17.0 does not exist\nplease download the repo version 17.0\n"},
        {"hint kept by wrapping", wrap(missing, "instance mounts: {}", missing), std::nullopt,
         "instance mounts: repo version 17.0 does not exist\nplease download the repo version 17.0\n"},
        {"quiet", Error::withExitStatus("", 3), std::nullopt, ""},
        {"quiet on a terminal", Error::withExitStatus("", 3), ui::ColorProfile::None, ""},
        {"block", Error("disk on fire"), ui::ColorProfile::None, "ERROR\ndisk on fire.\n\n"},
        {"block with usage", Error("unknown flag: --bad"), ui::ColorProfile::None,
         "ERROR\nunknown flag: --bad.\n\nTry \"tool fine --help\" for usage.\n\n"},
        {"block with hint", missing, ui::ColorProfile::None,
         "ERROR\nrepo version 17.0 does not exist.\n\nplease download the repo version 17.0\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureText(c.error, "tool fine", c.terminal), c.text) << c.name;
    // Colours only where the terminal shows them; the words stay the same.
    const std::string coloured = failureText(missing, "tool", ui::ColorProfile::TrueColor);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find("please download the repo version 17.0"), std::string::npos);
}

TEST(Runner, HelpAndCompletionScriptsAreNamedAfterTheProgram) {
    const Command root = toolTree("my-tool");
    const std::vector<std::pair<std::string, std::vector<std::string>>> scripts = {
        {"bash", {"# bash completion for my-tool\n", "complete -F _my_tool_completion my-tool\n"}},
        {"zsh", {"#compdef my-tool\n", "compdef _my_tool my-tool\n"}},
        {"fish", {"function __my_tool_complete\n", "complete -c my-tool -f -a '(__my_tool_complete)'\n"}},
    };
    for (const auto& [shell, lines] : scripts) {
        Printed script = run(root, {"completion", shell});
        EXPECT_EQ(script.status, 0) << shell;
        for (const std::string& line : lines)
            EXPECT_NE(script.out.find(line), std::string::npos) << shell << script.out;
        EXPECT_EQ(script.out.find("zun"), std::string::npos) << shell;
        EXPECT_EQ(script.out.find("@PROG@"), std::string::npos) << shell;
        EXPECT_EQ(script.out.find("@FUNC@"), std::string::npos) << shell;
    }
    Printed help = run(root, {"help", "help"});
    EXPECT_NE(help.out.find("Simply type my-tool help [path to command]"), std::string::npos) << help.out;
    Printed howTo = run(root, {"completion", "bash", "--help"});
    EXPECT_NE(howTo.out.find("source <(my-tool completion bash)"), std::string::npos) << howTo.out;
}

TEST(Runner, ManPagesCarryTheProgramNameAndVersion) {
    const fs::path dir = zun::test::makeTempDir("cmdline_runner_test");
    ASSERT_FALSE(dir.empty());
    const Command root = toolTree("tool");
    Printed man = run(root, {"man", (dir / "pages").string()});
    EXPECT_EQ(man.status, 0) << man.err;
    std::ifstream in(dir / "pages" / "tool-fine.1");
    std::stringstream page;
    page << in.rdbuf();
    EXPECT_TRUE(page.str().starts_with(".TH \"TOOL-FINE\" \"1\"")) << page.str();
    EXPECT_NE(page.str().find("\"tool 1.2.3\" \"tool Manual\""), std::string::npos) << page.str();
    EXPECT_NE(page.str().find("\\fBtool\\fP(1)"), std::string::npos) << page.str();
    EXPECT_FALSE(fs::exists(dir / "pages" / "tool-man.1"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zun::cmdline
