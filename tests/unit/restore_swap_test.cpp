// The pieces of a restore's swap that need no database server: the folder
// lock and the directory steps.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "restore/lock.hpp"
#include "restore/swap.hpp"
#include "test_support.hpp"

namespace zun::restore {
namespace {

namespace fs = std::filesystem;

class SwapFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::makeTempDir("zun-swap");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string contents(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

TEST_F(SwapFiles, ASecondHolderOfTheLockIsTurnedAwayUntilTheFirstLetsGo) {
    {
        auto first = DirLock::Take(dir_, "busy here");
        ASSERT_TRUE(first) << first.error().message();
        auto second = DirLock::Take(dir_, "busy here");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "busy here");
    }
    EXPECT_TRUE(DirLock::Take(dir_, "busy here"));
}

TEST_F(SwapFiles, TheProjectLockIsOneForEveryCommand) {
    auto held = LockProject(dir_);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(fs::is_directory(dir_ / ".zun"));
    auto second = LockProject(dir_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kProjectBusy);
}

TEST_F(SwapFiles, PutInPlaceExchangesWithTheLiveDirectoryOrRenamesIntoAnEmptyPlace) {
    const fs::path built = dir_ / "built";
    const fs::path live = dir_ / "live";
    fs::create_directory(built);
    write(built / "file", "new");
    const auto builtInode = InodeOf(built);
    ASSERT_NE(builtInode, 0u);

    ASSERT_TRUE(PutInPlace(built, live));
    EXPECT_EQ(InodeOf(live), builtInode);
    EXPECT_EQ(InodeOf(built), 0u);

    fs::create_directory(built);
    write(built / "file", "newer");
    ASSERT_TRUE(PutInPlace(built, live));
    EXPECT_EQ(contents(live / "file"), "newer");
    EXPECT_EQ(contents(built / "file"), "new") << "the old directory sits where the new one was built";
}

TEST_F(SwapFiles, RemoveIfPresentTakesDirectoriesFilesAndNothing) {
    fs::create_directories(dir_ / "tree" / "deep");
    write(dir_ / "tree" / "deep" / "file", "x");
    write(dir_ / "plain", "x");
    for (const char* name : {"tree", "plain", "missing"}) {
        EXPECT_TRUE(RemoveIfPresent(dir_ / name)) << name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name;
    }
    EXPECT_TRUE(RemoveIfPresent(fs::path()));
}

TEST_F(SwapFiles, EnsureDirRefusesALinkInItsPlace) {
    EXPECT_TRUE(EnsureRealDir(dir_ / "made"));
    EXPECT_TRUE(EnsureRealDir(dir_ / "made")) << "an existing directory is fine";
    fs::create_symlink(dir_ / "made", dir_ / "link");
    auto refused = EnsureRealDir(dir_ / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), (dir_ / "link").string() + " is not a directory");
}

}  // namespace
}  // namespace zun::restore
