// Without the crypto plugin a hash fails with an error naming the plugin
// file; salts come from the kernel and need no plugin. The plugin is looked
// up at a path no system has, chosen before any test runs (the plugin is
// opened once per process).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pwhash/pwhash.hpp"
#include "test_support.hpp"

namespace zun::pwhash {
namespace {

const std::string kAbsent = "/nonexistent/zun-test/zun-crypto.so";

const bool pathChosen = [] {
    ::setenv(kPluginEnv, kAbsent.c_str(), 1);
    return true;
}();

const std::string kMissing =
    "cannot load the crypto plugin " + kAbsent + ": cannot open shared object file: No such file or directory";

TEST(MissingPlugin, HashesFailNamingThePlugin) {
    ASSERT_TRUE(pathChosen);
    for (const std::string& salt : {std::string("salt"), std::string()}) {
        auto hash = MakePassword("secret", 1000, salt);
        ASSERT_FALSE(hash);
        EXPECT_EQ(hash.error().message(), kMissing);
    }
    EXPECT_FALSE(zun::test::isMapped("libcrypto"));
}

TEST(MissingPlugin, InputErrorsComeFirst) {
    ASSERT_TRUE(pathChosen);
    EXPECT_EQ(MakePassword("", 0, "").error().message(), "password cannot be empty");
}

TEST(MissingPlugin, SaltsNeedNoPlugin) {
    ASSERT_TRUE(pathChosen);
    auto salt = generateSalt(saltLength);
    ASSERT_TRUE(salt) << salt.error().message();
    EXPECT_EQ(salt->size(), saltLength);
    EXPECT_FALSE(zun::test::isMapped("libcrypto"));
}

}  // namespace
}  // namespace zun::pwhash
