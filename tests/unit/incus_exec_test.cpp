#include "incus/exec.hpp"

#include <gtest/gtest.h>

namespace zun::incus {
namespace {

using Env = std::map<std::string, std::string>;

struct EnvCase {
    const char* name;
    std::vector<std::string> host;
    std::vector<std::string> extra;
    Env expected;
};

class BuildEnvironmentTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(BuildEnvironmentTest, FollowsTheRulesInOrder) {
    const EnvCase& c = GetParam();
    EXPECT_EQ(BuildEnvironment("/home/odoo", c.host, c.extra), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildEnvironmentTest,
    ::testing::Values(
        EnvCase{"nothing_set", {}, {}, {{"HOME", "/home/odoo"}, {"TERM", "xterm"}}},
        EnvCase{"copied_names_only",
                {"TERM=screen", "PATH=/bin", "SHELL=/bin/zsh", "EDITOR=vi", "PAGER=less", "USER=me",
                 "SECRET=x"},
                {},
                {{"HOME", "/home/odoo"},
                 {"TERM", "screen"},
                 {"PATH", "/bin"},
                 {"SHELL", "/bin/zsh"},
                 {"EDITOR", "vi"},
                 {"PAGER", "less"}}},
        EnvCase{"empty_values_not_copied", {"TERM=", "EDITOR="}, {}, {{"HOME", "/home/odoo"}, {"TERM", "xterm"}}},
        EnvCase{"lang_without_lc_all_gives_c_utf8",
                {"LANG=de_DE.UTF-8"},
                {},
                {{"HOME", "/home/odoo"}, {"TERM", "xterm"}, {"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C.UTF-8"}}},
        EnvCase{"lc_all_from_host_kept",
                {"LANG=de_DE.UTF-8", "LC_ALL=fr_FR.UTF-8"},
                {},
                {{"HOME", "/home/odoo"}, {"TERM", "xterm"}, {"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}},
        // An empty LC_ALL is an LC_ entry: it is copied, so the default does not apply.
        EnvCase{"empty_lc_all_is_present",
                {"LANG=en_US.UTF-8", "LC_ALL="},
                {},
                {{"HOME", "/home/odoo"}, {"TERM", "xterm"}, {"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}}},
        EnvCase{"lc_entries_copied_also_empty",
                {"LC_TIME=de_DE", "LC_PAPER=", "LC_=short", "LC_X"},
                {},
                {{"HOME", "/home/odoo"}, {"TERM", "xterm"}, {"LC_TIME", "de_DE"}, {"LC_PAPER", ""}, {"LC_", "short"}}},
        EnvCase{"extra_entries_override_host_and_home",
                {"TERM=vt100", "LANG=C"},
                {"TERM=dumb", "HOME=/root", "NOEQUALS", "PGPASSWORD=a=b"},
                {{"HOME", "/root"},
                 {"TERM", "dumb"},
                 {"LANG", "C"},
                 {"LC_ALL", "C.UTF-8"},
                 {"PGPASSWORD", "a=b"}}},
        EnvCase{"first_of_duplicate_host_names_wins",
                {"TERM=first", "TERM=second"},
                {},
                {{"HOME", "/home/odoo"}, {"TERM", "first"}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ExecRequest, CarriesEveryMemberTheDaemonReads) {
    ExecRequest request;
    request.command = {"bash", "-l"};
    request.environment = {{"HOME", "/home/odoo"}, {"TERM", "xterm"}};
    request.width = 132;
    request.height = 40;
    request.user = 1001;
    request.group = 4294967295u;
    request.cwd = "/opt/odoo";
    EXPECT_EQ(request.ToJSON().dump(),
              R"({"command":["bash","-l"],"environment":{"HOME":"/home/odoo","TERM":"xterm"},)"
              R"("wait-for-websocket":true,"interactive":true,"width":132,"height":40,"record-output":false,)"
              R"("user":1001,"group":4294967295,"cwd":"/opt/odoo"})");
}

TEST(ExecRequest, EmptyEnvironmentIsAnObject) {
    ExecRequest request;
    request.interactive = false;
    auto json = request.ToJSON();
    EXPECT_TRUE(json["environment"].is_object());
    EXPECT_FALSE(json["interactive"].get<bool>());
}

TEST(ExecControl, ResizeSizesAreStringsUnderArgs) {
    ExecControl resize{ExecControl::Kind::Resize, 0, 132, 40};
    EXPECT_EQ(resize.ToJSON(), R"({"command":"window-resize","args":{"width":"132","height":"40"}})");
}

TEST(ExecControl, SignalIsAnInteger) {
    for (int signo : {1, 2, 15}) {
        ExecControl signal{ExecControl::Kind::Signal, signo, 0, 0};
        EXPECT_EQ(signal.ToJSON(), fmt::format(R"({{"command":"signal","signal":{}}})", signo));
    }
}

}  // namespace
}  // namespace zun::incus
