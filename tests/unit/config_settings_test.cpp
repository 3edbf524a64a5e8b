#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "config/settings.hpp"

namespace zun::config {
namespace {

class Settings : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name :
             {"ZUN_IMAGE_BASE_URL", "ZUN_GIT_BASE_URL", "ZUN_ODOO_MASTER_PASSWORD", "ZUN_WAIT_TIMEOUT"}) {
            ::unsetenv(name);
        }
    }
};

TEST_F(Settings, Defaults) {
    EXPECT_EQ(GitCloneBase().value(), "https://github.com/odoo");
    EXPECT_EQ(InitialMasterPassword(), "wrenfaltic");
    EXPECT_EQ(InstanceWaitTimeout(), std::chrono::seconds(300));
    EXPECT_TRUE(ImageDownloadBase().starts_with("https://"));
    EXPECT_TRUE(ImageDownloadBase().ends_with("/file/zun-images/"));
}

TEST_F(Settings, EnvironmentOverrides) {
    ::setenv("ZUN_GIT_BASE_URL", "/srv/git/odoo/", 1);
    ::setenv("ZUN_ODOO_MASTER_PASSWORD", "s3cret", 1);
    ::setenv("ZUN_WAIT_TIMEOUT", "45", 1);
    ::setenv("ZUN_IMAGE_BASE_URL", "http://127.0.0.1:9/file/zun-images", 1);
    EXPECT_EQ(GitCloneBase().value(), "/srv/git/odoo");
    EXPECT_EQ(InitialMasterPassword(), "s3cret");
    EXPECT_EQ(InstanceWaitTimeout(), std::chrono::seconds(45));
    EXPECT_EQ(ImageDownloadBase(), "http://127.0.0.1:9/file/zun-images/");
}

TEST_F(Settings, CloneBaseMustBeAnAddressNeverAnOption) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://example.test/odoo", true},
        {"http://127.0.0.1:8080/odoo", true},
        {"ssh://git@example.test/odoo", true},
        {"git@example.test:odoo", true},
        {"file:///srv/git/odoo", true},
        {"/srv/git/odoo", true},
        {"--upload-pack=touch /tmp/pwned", false},
        {"-c core.sshCommand=sh", false},
        {"relative/odoo", false},
        {"git@:odoo", false},
        {"git@host/x:odoo", false},
        {"ext::sh -c touch% /tmp/pwned", false},
        {"https://example.test/\nodoo", false},
    };
    for (const auto& [base, accepted] : cases) {
        ::setenv("ZUN_GIT_BASE_URL", base, 1);
        auto result = GitCloneBase();
        EXPECT_EQ(result.has_value(), accepted) << base;
        if (!accepted && !result) {
            EXPECT_TRUE(result.error().message().starts_with("clone base ")) << result.error().message();
        }
    }
}

TEST_F(Settings, EmptyOrInvalidValuesFallBack) {
    ::setenv("ZUN_ODOO_MASTER_PASSWORD", "", 1);
    EXPECT_EQ(InitialMasterPassword(), "wrenfaltic");
    for (const char* bad : {"", "0", "-5", "ten", "10s", " 10"}) {
        ::setenv("ZUN_WAIT_TIMEOUT", bad, 1);
        EXPECT_EQ(InstanceWaitTimeout(), std::chrono::seconds(300)) << "'" << bad << "'";
    }
}

}  // namespace
}  // namespace zun::config
