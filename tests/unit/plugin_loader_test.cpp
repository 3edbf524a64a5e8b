// The shared loader of plugin modules: where a module is looked for, what a
// missing or foreign file reports, and that a module is opened once per
// process and its outcome kept. The C library's libm stands in for a module:
// its entry point is cos.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/loader.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace zun::plugin {
namespace {

using zun::test::EnvVar;

constexpr const char* kEnv = "ZUN_TEST_STAND_IN_PLUGIN";
constexpr Spec kStandIn{"stand-in", "zun-stand-in.so", kEnv, "cos"};

TEST(PluginPath, EnvironmentChoosesTheFile) {
    EnvVar chosen(kEnv, std::string("/opt/elsewhere/zun-stand-in.so"));
    EXPECT_EQ(Path(kStandIn), "/opt/elsewhere/zun-stand-in.so");
}

TEST(PluginPath, EmptyEnvironmentIsNoChoice) {
    EnvVar chosen(kEnv, std::string(""));
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(Path(kStandIn), (self.parent_path() / InstalledDir() / kStandIn.file).lexically_normal().string());
}

TEST(PluginPath, AFileBesideTheProgramComesBeforeTheInstalledDirectory) {
    EnvVar unset(kEnv, std::nullopt);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path beside = self.parent_path() / "zun-beside-test.so";
    std::ofstream(beside) << "";
    const Spec spec{"stand-in", "zun-beside-test.so", kEnv, "cos"};
    const std::string path = Path(spec);
    fs::remove(beside);
    EXPECT_EQ(path, beside.string());
    EXPECT_TRUE(InstalledDir().ends_with("/zun")) << InstalledDir();
}

TEST(PluginLoad, ErrorsNameTheModuleThePathAndTheReason) {
    const fs::path dir = zun::test::makeTempDir("zun-plugin-loader");
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir / "garbage.so") << "not a shared library";
    struct Case {
        std::string path;
        std::string reason;  // the whole reason, or its start when `prefixOnly`
        bool prefixOnly;
    };
    const Case cases[] = {
        {"/nonexistent/zun-test/zun-stand-in.so", "cannot open shared object file: No such file or directory", false},
        {"libc.so.6", "it has no function cos", false},
        {(dir / "garbage.so").string(), "", true},
    };
    for (const Case& c : cases) {
        auto entry = Load(kStandIn, c.path);
        ASSERT_FALSE(entry) << c.path;
        const std::string expected = "cannot load the stand-in plugin " + c.path + ": " + c.reason;
        if (c.prefixOnly) {
            EXPECT_TRUE(entry.error().message().starts_with(expected)) << entry.error().message();
            EXPECT_GT(entry.error().message().size(), expected.size()) << entry.error().message();
        } else {
            EXPECT_EQ(entry.error().message(), expected);
        }
    }
    fs::remove_all(dir);
}

TEST(PluginLoad, EntryPointIsTheModulesFunction) {
    auto entry = Load(kStandIn, "libm.so.6");
    ASSERT_TRUE(entry) << entry.error().message();
    auto cosine = reinterpret_cast<double (*)(double)>(*entry);
    EXPECT_DOUBLE_EQ(cosine(0.5), std::cos(0.5));
}

TEST(PluginModule, AFailureIsKeptForTheProcess) {
    EnvVar chosen(kEnv, std::string("/nonexistent/zun-test/zun-stand-in.so"));
    Module module(kStandIn);
    auto first = module.Entry();
    ASSERT_FALSE(first);
    // A module put in place later is not looked at again: every caller of a
    // command sees the same answer.
    EnvVar later(kEnv, std::string("libm.so.6"));
    auto second = module.Entry();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), first.error().message());
    EXPECT_FALSE(module.Loaded());
}

TEST(PluginModule, OpenedOnTheFirstEntryAndKept) {
    EnvVar chosen(kEnv, std::string("libm.so.6"));
    Module module(kStandIn);
    EXPECT_FALSE(module.Loaded());
    auto first = module.Entry();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(module.Loaded());
    EnvVar elsewhere(kEnv, std::string("/nonexistent/zun-test/zun-stand-in.so"));
    auto second = module.Entry();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace zun::plugin
