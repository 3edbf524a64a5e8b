// The command-line parser, argument rules, help layout and runner, tested on
// a small tree of their own: the library knows no program's commands.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/help.hpp"
#include "cmdline/parser.hpp"
#include "cmdline/runner.hpp"
#include "host/text.hpp"

namespace zun::cmdline {
namespace {

Status ok(const Invocation&) { return {}; }

Command testTree() {
    Command root{.Use = "zun", .Short = "Test tool"};
    root.Groups = {{"first", "First Group"}, {"second", "Second Group"}};
    root.add(Command{
        .Use = "query",
        .Short = "Query things",
        .GroupID = "second",
        .Args = exactArgs(1),
        .Flags = {stringFlag("domain", 'd', "", "Domain filter"), intFlag("offset", 'o', 0, "Offset for query"),
                  boolFlag("count", 'c', false, "Count records"), boolFlag("verbose", 'v', false, "Talk more"),
                  stringFlag("username", 'u', "admin", "Username for Odoo instance"),
                  boolFlag("subversion", 0, false, "include saas subversions")},
        .Run = ok,
    });
    root.add(Command{.Use = "version", .Aliases = {"v"}, .Short = "Show version information", .Run = ok});
    Command parent{.Use = "parent", .Short = "A parent", .GroupID = "first"};
    parent.add(Command{.Use = "child", .Short = "A child", .Args = maximumNArgs(1), .Run = ok});
    root.add(std::move(parent));
    root.add(Command{.Use = "alpha", .Short = "Alpha in first", .GroupID = "first", .Run = ok});
    root.add(Command{.Use = "secret", .Short = "Hidden one", .Hidden = true, .Run = ok});
    return root;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            continue;
        }
        if (c == ' ' && !quoted) {
            words.push_back(word);
            word.clear();
            continue;
        }
        word += c;
    }
    if (!word.empty() || !words.empty()) words.push_back(word);
    return words;
}

std::string flagValue(const ParsedLine& line, const std::string& name) {
    std::string value = "<unset>";
    for (const auto& [flag, text] : line.flags)
        if (flag == name) value = text;
    return value;
}

struct FlagCase {
    std::string line;
    std::string flag;
    std::string value;
    std::vector<std::string> args;
};

TEST(Parser, FlagForms) {
    const Command root = testTree();
    const std::vector<FlagCase> cases = {
        {"query --domain=x a", "domain", "x", {"a"}},
        {"query --domain x a", "domain", "x", {"a"}},
        {"query -dx a", "domain", "x", {"a"}},
        {"query -d x a", "domain", "x", {"a"}},
        {"query -d=x a", "domain", "x", {"a"}},
        {"query a --domain=", "domain", "", {"a"}},
        {"query --domain '' a", "domain", "", {"a"}},
        {"query --domain=a=b", "domain", "a=b", {}},
        {"query -d x -d y", "domain", "y", {}},
        {"query --domain -x", "domain", "-x", {}},
        {"query -cv", "verbose", "true", {}},
        {"query -cvdx", "domain", "x", {}},
        {"query -cvd x", "domain", "x", {}},
        {"query --count", "count", "true", {}},
        {"query --count=false", "count", "false", {}},
        {"query -c=F", "count", "false", {}},
        {"query --subversion", "subversion", "true", {}},
        {"query --offset=0x10", "offset", "16", {}},
        {"query --offset 017", "offset", "15", {}},
        {"query -o -5", "offset", "-5", {}},
        {"query -o1_000", "offset", "1000", {}},
        {"query -- -d x", "domain", "<unset>", {"-d", "x"}},
        {"query - a", "domain", "<unset>", {"-", "a"}},
        {"-d x query", "domain", "<unset>", {}},  // root has no -d: it is not skipped
    };
    for (const FlagCase& c : cases) {
        auto line = parseLine(root, split(c.line));
        if (c.line == "-d x query") {
            ASSERT_FALSE(line);
            EXPECT_EQ(line.error().message(), "unknown command \"x\" for \"zun\"");
            continue;
        }
        ASSERT_TRUE(line) << c.line << ": " << line.error().message();
        EXPECT_EQ(line->command().name(), "query") << c.line;
        EXPECT_EQ(flagValue(*line, c.flag), c.value) << c.line;
        EXPECT_EQ(line->args, c.args) << c.line;
    }
}

TEST(Parser, ErrorMessages) {
    const Command root = testTree();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--version", "unknown flag: --version"},
        {"query --nope=1", "unknown flag: --nope"},
        {"query -x", "unknown shorthand flag: 'x' in -x"},
        {"query -cx", "unknown shorthand flag: 'x' in -x"},
        {"query -cxv", "unknown shorthand flag: 'x' in -xv"},
        {"query --domain", "flag needs an argument: --domain"},
        {"query -d", "flag needs an argument: 'd' in -d"},
        {"query -cd", "flag needs an argument: 'd' in -d"},
        {"query -o abc",
         "invalid argument \"abc\" for \"-o, --offset\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {"query --offset=",
         "invalid argument \"\" for \"-o, --offset\" flag: strconv.ParseInt: parsing \"\": invalid syntax"},
        {"query --offset=99999999999999999999",
         "invalid argument \"99999999999999999999\" for \"-o, --offset\" flag: strconv.ParseInt: parsing "
         "\"99999999999999999999\": value out of range"},
        {"query --count=maybe",
         "invalid argument \"maybe\" for \"-c, --count\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
        {"query --subversion=2",
         "invalid argument \"2\" for \"--subversion\" flag: strconv.ParseBool: parsing \"2\": invalid syntax"},
        {"query ---x", "bad flag syntax: ---x"},
        {"query --=x", "bad flag syntax: --=x"},
        {"foo", "unknown command \"foo\" for \"zun\""},
        {"foo --version", "unknown command \"foo\" for \"zun\""},
        {"parent foo", "unknown command \"foo\" for \"zun parent\""},
        {"parent -- foo", "unknown command \"foo\" for \"zun parent\""},
    };
    for (const auto& [line, message] : cases) {
        auto parsed = parseLine(root, split(line));
        ASSERT_FALSE(parsed) << line;
        EXPECT_EQ(parsed.error().message(), message) << line;
    }
}

TEST(Parser, FindsCommandsThroughFlagsAndAliases) {
    const Command root = testTree();
    struct Case {
        std::string line;
        std::string path;
        bool help;
    };
    const std::vector<Case> cases = {
        {"", "zun", false},
        {"v", "zun version", false},
        {"version", "zun version", false},
        {"parent", "zun parent", false},
        {"parent child", "zun parent child", false},
        {"-h parent child", "zun parent child", true},
        {"parent --help child", "zun parent child", true},
        {"parent child --help=false", "zun parent child", false},
        {"secret", "zun secret", false},
        {"query -d parent", "zun query", false},  // "parent" is the value of -d
    };
    for (const Case& c : cases) {
        auto line = parseLine(root, split(c.line));
        ASSERT_TRUE(line) << c.line << ": " << line.error().message();
        EXPECT_EQ(commandPath(line->path), c.path) << c.line;
        EXPECT_EQ(line->help, c.help) << c.line;
    }
}

TEST(Parser, ArgumentRules) {
    const Command exactly{.Use = "switch <project>", .Args = exactArgs(1)};
    const Command atMost{.Use = "exec [username]", .Args = maximumNArgs(1)};
    const Command any{.Use = "start"};
    EXPECT_EQ(checkArgs(exactly, {}).error().message(), "accepts 1 arg(s), received 0");
    EXPECT_EQ(checkArgs(exactly, {"a", "b"}).error().message(), "accepts 1 arg(s), received 2");
    EXPECT_TRUE(checkArgs(exactly, {"a"}));
    EXPECT_EQ(checkArgs(atMost, {"a", "b"}).error().message(), "accepts at most 1 arg(s), received 2");
    EXPECT_TRUE(checkArgs(atMost, {}));
    EXPECT_TRUE(checkArgs(atMost, {"a"}));
    EXPECT_TRUE(checkArgs(any, {"a", "b", "c"}));
}

TEST(Parser, InvocationReadsTypedFlagsWithDefaults) {
    const Command root = testTree();
    auto line = parseLine(root, split("query -o 7 --count x"));
    ASSERT_TRUE(line);
    Invocation inv(line->command(), line->args, line->flags);
    EXPECT_EQ(inv.getInt("offset"), 7);
    EXPECT_TRUE(inv.getBool("count"));
    EXPECT_FALSE(inv.getBool("verbose"));
    EXPECT_EQ(inv.getString("username"), "admin");
    EXPECT_TRUE(inv.changed("offset"));
    EXPECT_FALSE(inv.changed("username"));
    EXPECT_EQ(inv.args, std::vector<std::string>{"x"});
}

TEST(Parser, RepeatedFlagKeepsEveryValueInOrder) {
    const Command root = testTree();
    auto line = parseLine(root, split("query --username a -u=b x --username c"));
    ASSERT_TRUE(line);
    Invocation inv(line->command(), line->args, line->flags);
    EXPECT_EQ(inv.getStrings("username"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(inv.getString("username"), "c");
    EXPECT_EQ(inv.getStrings("domain"), std::vector<std::string>{});
}

TEST(Parser, Conversions) {
    const std::vector<std::pair<std::string, std::int64_t>> good = {
        {"0", 0},
        {"42", 42},
        {"+5", 5},
        {"-5", -5},
        {"0x1f", 31},
        {"0X1F", 31},
        {"017", 15},
        {"0o17", 15},
        {"0b101", 5},
        {"1_000", 1000},
        {"0x_1f", 31},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, value] : good) {
        auto parsed = parseInt(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, value) << text;
    }
    for (std::string text : {"", "-", "abc", "1.5", "0x", "08", "_1", "1_", "1__0", "0b2", " 1"}) {
        auto parsed = parseInt(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), "strconv.ParseInt: parsing " + host::Quote(text) + ": invalid syntax");
    }
    EXPECT_EQ(parseInt("9223372036854775808").error().message(),
              "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
    for (std::string text : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*parseBool(text)) << text;
    for (std::string text : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*parseBool(text)) << text;
    EXPECT_FALSE(parseBool("yes"));
}

TEST(Help, ListsUngroupedFirstThenGroupsInOrderSortedWithinEach) {
    const Command root = testTree();
    std::string help = renderHelp({&root}, ui::ColorProfile::None);
    auto at = [&](const std::string& text) {
        auto pos = help.find(text);
        EXPECT_NE(pos, std::string::npos) << text << " missing in:\n" << help;
        return pos;
    };
    EXPECT_LT(at("Available Commands\n  version"), at("First Group\n  alpha"));
    EXPECT_LT(at("  alpha       Alpha in first\n  parent      A parent\n"), at("Second Group\n  query"));
    EXPECT_LT(at("Second Group"), at("Flags\n  -h, --help   help for zun\n"));
    EXPECT_EQ(help.find("secret"), std::string::npos);
    EXPECT_TRUE(help.starts_with("Test tool\n\nUsage\n  zun [command]\n"));
    EXPECT_TRUE(help.ends_with("Use \"zun [command] --help\" for more information about a command.\n"));
}

TEST(Help, CommandPageShowsUseLineAliasesAndFlagTable) {
    const Command root = testTree();
    const Command& query = root.Children[0];
    EXPECT_EQ(renderFlags(query),
              "  -c, --count             Count records\n"
              "  -d, --domain string     Domain filter\n"
              "  -h, --help              help for query\n"
              "  -o, --offset int        Offset for query\n"
              "      --subversion        include saas subversions\n"
              "  -u, --username string   Username for Odoo instance (default \"admin\")\n"
              "  -v, --verbose           Talk more\n");
    std::string help = renderHelp({&root, &query}, ui::ColorProfile::None);
    EXPECT_NE(help.find("Usage\n  zun query [flags]\n"), std::string::npos) << help;
    EXPECT_EQ(help.find("[command]"), std::string::npos) << help;
    std::string version = renderHelp({&root, &root.Children[1]}, ui::ColorProfile::None);
    EXPECT_NE(version.find("Aliases\n  version, v\n"), std::string::npos) << version;
}

TEST(Runner, RejectsGroupsNotRegisteredOnTheParent) {
    Command root = testTree();
    EXPECT_TRUE(validateTree(root));
    root.Children[2].add(Command{.Use = "stray", .GroupID = "first", .Run = ok});
    auto status = validateTree(root);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "group id \"first\" is not defined for subcommand \"zun parent stray\"");
}

TEST(Runner, ErrorBlockHasAUsageHintOnlyForUsageMistakes) {
    EXPECT_EQ(errorBlock(Error("unknown flag: --version"), "zun", ui::ColorProfile::None),
              "ERROR\nunknown flag: --version.\n\nTry \"zun --help\" for usage.\n\n");
    EXPECT_EQ(errorBlock(Error("accepts 1 arg(s), received 0"), "zun switch", ui::ColorProfile::None),
              "ERROR\naccepts 1 arg(s), received 0.\n\n");
    for (std::string text : {"flag needs an argument: --domain", "unknown shorthand flag: 'x' in -x",
                             "unknown command \"foo\" for \"zun\"", "invalid argument \"a\" for \"--o\" flag: x"})
        EXPECT_NE(errorBlock(Error(text), "zun", ui::ColorProfile::None).find("--help"), std::string::npos) << text;
    std::string coloured = errorBlock(Error("boom"), "zun", ui::ColorProfile::TrueColor);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace zun::cmdline
