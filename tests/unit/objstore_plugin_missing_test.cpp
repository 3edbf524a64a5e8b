// Without the object store plugin a request fails with an error naming the
// plugin file, and libcurl is never mapped. The plugin is looked up at a path
// no system has, chosen before any test runs (it is opened once per process).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "objstore/loader.hpp"
#include "objstore/store.hpp"
#include "test_support.hpp"

namespace zun::objstore {
namespace {

const std::string kAbsent = "/nonexistent/zun-test/zun-s3.so";

const bool pathChosen = [] {
    ::setenv(kPluginEnv, kAbsent.c_str(), 1);
    return true;
}();

TEST(MissingPlugin, RequestsFailNamingThePlugin) {
    ASSERT_TRUE(pathChosen);
    Settings settings;
    settings.endpoint = "http://127.0.0.1:9";
    settings.access_key = "key";
    settings.secret_key = "secret";
    settings.bucket = "backups";
    auto listed = List(settings, "p/");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "cannot load the object store plugin " + kAbsent +
                                            ": cannot open shared object file: No such file or directory");
    EXPECT_FALSE(PluginLoaded());
    EXPECT_FALSE(zun::test::isMapped("libcurl"));
}

}  // namespace
}  // namespace zun::objstore
