#include "cli/welcome.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zun::cli {
namespace {

namespace fs = std::filesystem;

const std::string kRed = "\x1b[91m";
const std::string kDefault = "\x1b[0m";

using zun::test::git;

class WelcomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = zun::test::makeTempDir("cli_welcome_test");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string screen(const fs::path& odoo) {
        return WelcomeText("zun", "202401151030-1a2b3c4", commandList(), WelcomeFacts{odoo});
    }

    fs::path dir_;
};

TEST_F(WelcomeTest, OdooLineShowsTheCheckoutsVersion) {
    const fs::path odoo = dir_ / "odoo";
    for (const auto& [branch, version] : std::vector<std::pair<std::string, std::string>>{
             {"saas-17.2", "17.2"}, {"17.0", "17.0"}}) {
        fs::remove_all(odoo);
        ASSERT_TRUE(git({"init", "-q", "-b", branch, odoo.string()}));
        ASSERT_TRUE(git({"-C", odoo.string(), "commit", "-q", "--allow-empty", "-m", "x"}));
        const std::string text = screen(odoo);
        EXPECT_NE(text.find("\nOdoo: " + kRed + version + kDefault + "\nOS: "), std::string::npos) << text;
    }
}

TEST_F(WelcomeTest, NoOdooLineWithoutCheckout) {
    const std::string text = screen(dir_ / "missing");
    EXPECT_EQ(text.find("Odoo:"), std::string::npos);
    EXPECT_NE(text.find("type: " + kRed + "<production>" + kDefault + "\nfqdn: "), std::string::npos);
}

TEST_F(WelcomeTest, UnreadableCheckoutShowsEmptyVersionAndWarns) {
    const fs::path odoo = dir_ / "odoo";
    fs::create_directories(odoo);
    ::testing::internal::CaptureStderr();
    const std::string text = screen(odoo);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("\nOdoo: " + kRed + kDefault + "\n"), std::string::npos);
    EXPECT_TRUE(warning.starts_with("warning: could not detect Odoo version: open repo " + odoo.string()))
        << warning;
}

TEST_F(WelcomeTest, TitleVersionAndOverviewLayout) {
    const std::string text = screen(dir_ / "missing");
    // Banner first, in magenta, then the version.
    EXPECT_TRUE(text.starts_with("\x1b[35m"));
    const auto version = text.find("202401151030-1a2b3c4" + kDefault + "\n\ntype: ");
    ASSERT_NE(version, std::string::npos);
    EXPECT_GT(version, 20u);  // the banner stands before it
    EXPECT_NE(text.find("OS: "), std::string::npos);
    EXPECT_NE(text.find("\n\nOverview of useful commands:\n\n\x1b[35mdatabase instance commands" + kDefault +
                        ":\n $ \x1b[35mzun db reset         " + kDefault + "Complete rebuild of the db server\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("admin commands" + kDefault + ":\n $ \x1b[35mzun ps               " + kDefault),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("(requires sudo)\n\n"));
}

TEST_F(WelcomeTest, NoColourCodesWhenColourIsOff) {
    const std::string coloured = screen(dir_ / "missing");
    const std::string text = WelcomeText("zun", "202401151030-1a2b3c4", commandList(), WelcomeFacts{dir_ / "missing"},
                                         false);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("202401151030-1a2b3c4\n\ntype: <production>\nfqdn: "), std::string::npos) << text;
    EXPECT_NE(text.find("\ndatabase instance commands:\n $ zun db reset         Complete rebuild of the db server\n"),
              std::string::npos)
        << text;
    // The same screen, less the codes.
    std::string stripped = coloured;
    for (const std::string code : {"\x1b[35m", "\x1b[91m", "\x1b[0m"})
        for (auto at = stripped.find(code); at != std::string::npos; at = stripped.find(code)) stripped.erase(at, code.size());
    EXPECT_EQ(stripped, text);
}

TEST(CommandList, KeepsOnlyRowsNamingCommandsOfTheTree) {
    using cmdline::Command;
    Command root{.Use = "zun"};
    Command instance{.Use = "instance"};
    instance.add(Command{.Use = "create"});
    root.add(std::move(instance));
    root.add(Command{.Use = "start"});
    root.add(Command{.Use = "db"});  // a parent without its subcommands yet
    const auto available = availableCommands(commandList(), root);
    ASSERT_EQ(available.size(), 1u);
    EXPECT_EQ(available[0].Name, "instance commands");
    ASSERT_EQ(available[0].Commands.size(), 2u);
    EXPECT_EQ(available[0].Commands[0].Cmd, "zun instance create");
    EXPECT_EQ(available[0].Commands[1].Cmd, "zun start");
    EXPECT_TRUE(availableCommands(commandList(), Command{.Use = "zun"}).empty());
}

TEST(CommandList, FiveGroupsEighteenCommands) {
    const auto groups = commandList();
    ASSERT_EQ(groups.size(), 5u);
    std::size_t count = 0, width = 0;
    for (const auto& group : groups) {
        count += group.Commands.size();
        for (const auto& command : group.Commands) width = std::max(width, command.Cmd.size());
    }
    EXPECT_EQ(count, 18u);
    EXPECT_EQ(width, 19u);
    EXPECT_EQ(groups[1].Name, "odoo repo commands");
    EXPECT_EQ(groups[3].Commands.back().Help, "Update the an username or password");
}

}  // namespace
}  // namespace zun::cli
