#include "incus/exec.hpp"

#include <gtest/gtest.h>

#include "incus_test_server.hpp"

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
                {"TERM=screen", "PATH=/bin", "SHELL=/bin/zsh", "EDITOR=vi", "PAGER=less", "USER=me", "SECRET=x"},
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
                {{"HOME", "/root"}, {"TERM", "dumb"}, {"LANG", "C"}, {"LC_ALL", "C.UTF-8"}, {"PGPASSWORD", "a=b"}}},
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

struct OutcomeCase {
    const char* name;
    const char* answer;
    std::optional<int> exit_code;
    const char* failure;  // the outcome's failure text, or the start of the error
    bool decodes;
};

class ExecOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ExecOutcomeTest, ReadsOnlyMembersOfTheRightType) {
    const auto& param = GetParam();
    auto outcome = DecodeExecOutcome(nlohmann::json::parse(param.answer, nullptr, false));
    if (!param.decodes) {
        ASSERT_FALSE(outcome) << param.answer;
        EXPECT_TRUE(outcome.error().message().starts_with(param.failure)) << outcome.error().message();
        return;
    }
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->exit_code, param.exit_code);
    EXPECT_EQ(outcome->failure, param.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ExecOutcomeTest,
    ::testing::Values(
        OutcomeCase{"ExitCode", R"({"type":"sync","metadata":{"status_code":200,"metadata":{"return":3}}})", 3, "",
                    true},
        OutcomeCase{"NoReturnIsZero", R"({"type":"sync","metadata":{"status_code":200}})", 0, "", true},
        OutcomeCase{"Failure", R"({"type":"sync","metadata":{"status_code":400,"err":"Command not found"}})",
                    std::nullopt, "Command not found", true},
        OutcomeCase{"ErrorEnvelope", R"({"type":"error","error":"Instance is not running"})", std::nullopt,
                    "Instance is not running", true},
        OutcomeCase{"NotAnObject", "5", std::nullopt, "the answer is a number", false},
        OutcomeCase{"NotJson", "{", std::nullopt, "the answer is not JSON", false},
        OutcomeCase{"TypeNotString", R"({"type":5})", std::nullopt, "type is a number", false},
        OutcomeCase{"MetadataNumber", R"({"type":"sync","metadata":5})", std::nullopt, "the answer carries no", false},
        OutcomeCase{"StatusCodeString", R"({"type":"sync","metadata":{"status_code":"200"}})", std::nullopt,
                    "status_code is a string", false},
        OutcomeCase{"ReturnString", R"({"type":"sync","metadata":{"status_code":200,"metadata":{"return":"1"}}})",
                    std::nullopt, "return is a string", false},
        OutcomeCase{"ReturnHuge", R"({"type":"sync","metadata":{"status_code":200,"metadata":{"return":99999999999}}})",
                    std::nullopt, "exit status 99999999999 is out of range", false},
        OutcomeCase{"ErrNumber", R"({"type":"sync","metadata":{"status_code":400,"err":7}})", std::nullopt,
                    "err is a number", false},
        OutcomeCase{"ErrorTextObject", R"({"type":"error","error":{}})", std::nullopt, "error is a object", false}),
    [](const auto& param) { return std::string(param.param.name); });

// The exec request's answer carries the websocket secrets; an answer of the
// wrong shape must end the command with a line, not abort it.
TEST(ExecInstance, AnswerOfTheWrongShapeIsAnError) {
    const std::string kAnswers[] = {
        R"({"id":"op1","status_code":103,"metadata":5})",
        R"({"id":"op1","status_code":103,"metadata":{"fds":["a"]}})",
        R"({"id":"op1","status_code":103,"metadata":{"fds":{"0":1,"control":"s"}}})",
    };
    for (const auto& operation : kAnswers) {
        testing::Server server([&operation](const testing::Request& request) {
            if (request.method == "POST") {
                return testing::json(202, R"({"type":"async","status":"Operation created","status_code":100,)"
                                          R"("operation":"/1.0/operations/op1","metadata":)" +
                                              operation + "}");
            }
            return testing::sync("{}");
        });
        Client client(testing::unixSettings(server));
        ExecRequest request;
        request.command = {"true"};
        auto status = ExecInstance(client, "shop", request, ExecStreams{});
        ASSERT_FALSE(status) << operation;
        EXPECT_TRUE(status.error().message().starts_with("could not execute command: ")) << status.error().message();
    }
}

}  // namespace
}  // namespace zun::incus
