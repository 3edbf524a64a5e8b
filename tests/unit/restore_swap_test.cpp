// The pieces of a restore's swap that need no database server: the folder
// lock and the directory steps.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "restore/lock.hpp"
#include "restore/names.hpp"
#include "restore/swap.hpp"
#include "restore_fixture.hpp"

namespace zun::restore {
namespace {

namespace fs = std::filesystem;

using SwapFiles = test::RestoreFixture;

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

TEST_F(SwapFiles, AnExchangeByEntryCutAfterAnyStepIsFinishedInTheSameLiveDirectory) {
    // The live directory is a container's mount source: it must stay the
    // same directory, holding the new entries, however many steps the cut
    // run did (each step done again must change nothing).
    const std::string staged = UniqueDatabaseName("shop", "restore");
    const std::string retired = UniqueDatabaseName("shop", "old");
    for (std::size_t done = 0;; ++done) {
        const fs::path live = dir_ / ("live" + std::to_string(done));
        const fs::path built = dir_ / ("built" + std::to_string(done));
        fs::create_directories(live / "filestore");
        fs::create_directories(built / "filestore");
        fs::create_directories(built / "only-new");
        write(live / "filestore" / "f", "old");
        write(built / "filestore" / "f", "new");
        write(live / "sessions", "old session");
        write(built / "sessions", "new session");
        write(live / "only-old", "old");
        write(built / "only-new" / "g", "new");
        ASSERT_EQ(::chmod(built.c_str(), 0750), 0);
        const auto liveInode = InodeOf(live);

        auto entries = ListSwapEntries(built, live);
        ASSERT_TRUE(entries) << entries.error().message();
        ASSERT_EQ(entries->size(), 4u);
        const Swap swap{.database = "shop",
                        .staged = staged,
                        .retired = retired,
                        .built = built,
                        .target = live,
                        .byEntry = true,
                        .entries = *entries};
        for (std::size_t i = 0; i < done && i < entries->size(); ++i) {
            ASSERT_TRUE(SwapEntryStep(swap, (*entries)[i])) << (*entries)[i].name;
        }
        cluster_.state->databases = {{"shop", "old"}, {staged, "new"}};
        auto server = cluster_.opener()(project_.server);
        ASSERT_TRUE(server);
        auto finished = FinishSwap(**server, swap);
        ASSERT_TRUE(finished) << finished.error().message();

        const std::string context = "after " + std::to_string(done) + " steps";
        EXPECT_EQ(InodeOf(live), liveInode) << context;
        EXPECT_EQ(contents(live / "filestore" / "f"), "new") << context;
        EXPECT_EQ(contents(live / "sessions"), "new session") << context;
        EXPECT_EQ(contents(live / "only-new" / "g"), "new") << context;
        EXPECT_FALSE(fs::exists(live / "only-old")) << context;
        EXPECT_FALSE(fs::exists(built)) << context;
        struct stat st;
        ASSERT_EQ(::stat(live.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u) << context << ": the live directory gets the restored mode";
        EXPECT_EQ(cluster_.state->databases, (std::map<std::string, std::string>{{"shop", "new"}})) << context;
        if (done > entries->size()) break;
    }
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
