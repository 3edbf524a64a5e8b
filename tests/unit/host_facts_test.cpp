#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/facts.hpp"

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace zun::host {
namespace {

using zun::test::EnvVar;

class Facts : public ::testing::Test {
protected:
    void SetUp() override {
        dir = zun::test::makeTempDir("zun-facts");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    }
    fs::path dir;
};

TEST_F(Facts, FQDNWithoutHostsEntry) {
    struct Case {
        std::string hostname, fqdn, shortName, domain;
    };
    const Case cases[] = {
        {"dev", "dev.local", "dev", "local"},
        {"dev.example.test", "dev.example.test", "dev", "example.test"},
        {"", ".local", "", "local"},
    };
    for (const auto& c : cases) {
        auto result = GetFQDN(c.hostname, dir / "no-hosts-file");
        EXPECT_EQ(result.fqdn, c.fqdn) << c.hostname;
        EXPECT_EQ(result.hostname, c.shortName) << c.hostname;
        EXPECT_EQ(result.domain, c.domain) << c.hostname;
    }
}

TEST_F(Facts, FQDNFromHostsFile) {
    auto hosts = write("hosts",
                       "# 127.0.1.1 dev.commented.out dev\n"
                       "\n"
                       "127.0.0.1\tlocalhost localhost.localdomain\n"
                       "127.0.1.1 developer.other.test developer\n"
                       "127.0.1.1   dev.example.test   dev # the workstation\n"
                       "10.0.0.9 dev.later.test\n");
    auto result = GetFQDN("dev", hosts);
    EXPECT_EQ(result.fqdn, "dev.example.test");
    EXPECT_EQ(result.hostname, "dev");
    EXPECT_EQ(result.domain, "example.test");
}

TEST_F(Facts, FQDNIgnoresHostsLinesOfOtherMachines) {
    auto hosts = write("hosts", "127.0.0.1 localhost\n10.1.1.1 devbox.lan devbox\n");
    auto result = GetFQDN("dev", hosts);
    EXPECT_EQ(result.fqdn, "dev.local");
    EXPECT_EQ(result.domain, "local");
}

TEST_F(Facts, OSVersionPatterns) {
    struct Case {
        std::string text;
        OSVersion expected;
    };
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION_CODENAME=bookworm\nID=debian\n",
         {"Debian GNU/Linux", "12", "bookworm"}},
        {"NAME=Debian\nVERSION_ID=12\nVERSION_CODENAME=\"bookworm\"\n", {"", "", "\"bookworm\""}},
        {"NAME=\"First\"\nNAME=\"Second\"\n", {"Second", "", ""}},
        {"NAME=\"\"\nVERSION_ID=\" 24.04 \"\nVERSION_CODENAME=noble\r\n", {"", "24.04", "noble"}},
        {"  NAME=\"indented\"\nVERSION_CODENAME=\n", {"", "", ""}},
    };
    for (const auto& c : cases) {
        auto path = write("os-release", c.text);
        auto result = GetOSVersionName(path);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->name, c.expected.name) << c.text;
        EXPECT_EQ(result->versionID, c.expected.versionID) << c.text;
        EXPECT_EQ(result->codename, c.expected.codename) << c.text;
    }
}

TEST_F(Facts, OSVersionMissingFileIsAnErrorAndNothingIsPrinted) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = GetOSVersionName(dir / "os-release");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Error loading os-release file open " + (dir / "os-release").string() + ": No such file or directory");
}

TEST(UserConfigDirs, FollowXdgThenHome) {
    {
        EnvVar xdg("XDG_CONFIG_HOME", "/x/cfg");
        EnvVar home("HOME", "/home/u");
        ASSERT_EQ(CurrentUserConfigDir().value(), "/x/cfg");
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
        EnvVar home("HOME", "/home/u");
        ASSERT_EQ(CurrentUserConfigDir().value(), "/home/u/.config");
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", "relative/cfg");
        EnvVar home("HOME", "/home/u");
        auto dir = CurrentUserConfigDir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().message(), "path in $XDG_CONFIG_HOME is relative");
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
        EnvVar home("HOME", std::nullopt);
        auto dir = CurrentUserConfigDir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
}

TEST(UserConfigDirs, OtherAccountsComeFromThePasswdFile) {
    EXPECT_EQ(UserHomeDir("root").value_or(""), "/root");
    EXPECT_EQ(UserConfigDir("root").value_or(""), "/root/.config");
    // An unknown account is an error, never a directory relative to wherever the command runs.
    testing::internal::CaptureStderr();
    auto unknown = UserConfigDir("zun-no-such-user");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "user lookup for \"zun-no-such-user\" failed: user: unknown user zun-no-such-user");
}

TEST_F(Facts, WorkingDirPrefersPwdNamingTheSameDirectory) {
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir / "link");
    {
        EnvVar pwd("PWD", (dir / "link").string());
        EXPECT_EQ(WorkingDir().value(), (dir / "link").string());
        auto project = GetProject();
        EXPECT_EQ(project.cwd, (dir / "link").string());
        EXPECT_EQ(project.name, "link");
    }
    {
        EnvVar pwd("PWD", dir.string());  // a different directory: not trusted
        EXPECT_EQ(WorkingDir().value(), fs::canonical(dir / "real").string());
    }
    fs::current_path(old_cwd);
}

TEST(Debounce, SleepsWholeSeconds) {
    const auto start = std::chrono::steady_clock::now();
    Debounce(1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zun::host
