// Snapshots cut short at every step the database server sees, as kill -9
// would cut them: the next run leaves the old state or the new one, never a
// mix, and nothing of the cut run behind.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "restore/journal.hpp"
#include "restore/lock.hpp"
#include "restore/session.hpp"
#include "restore/swap.hpp"
#include "restore_fixture.hpp"
#include "snapshot/snapshot.hpp"

namespace zun::snapshot {
namespace {

namespace fs = std::filesystem;

class SnapshotRecovery : public test::RestoreFixture {
protected:
    void SetUp() override {
        RestoreFixture::SetUp();
        fs::create_directories(filestore());
        setState("orig");
    }

    // The live database and a file of the data directory hold `text`.
    void setState(const std::string& text) {
        cluster_.state->databases["shop"] = text;
        write(filestore() / "file", text);
    }
    std::string fileState() const { return contents(filestore() / "file"); }
    // What the next command finds once it has settled what was left.
    void recover() {
        cluster_.kill(std::nullopt);
        auto session = restore::Session::Begin(project_);
        ASSERT_TRUE(session) << session.error().message();
    }
    // Nothing of a cut run is left: journals, build folders, databases
    // other than the live one and the snapshots'.
    void expectNoLeftovers(const std::string& context) {
        EXPECT_FALSE(fs::exists(restore::JournalPath(SnapshotsDir(dir_)))) << context;
        for (const auto& entry : fs::directory_iterator(SnapshotsDir(dir_))) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == ".lock" || !name.starts_with(".")) << context << ": " << name;
        }
        auto listed = List(dir_);
        ASSERT_TRUE(listed);
        std::map<std::string, std::string> expected{{"shop", cluster_.state->databases["shop"]}};
        for (const auto& manifest : *listed) expected[manifest.Database] = cluster_.state->databases[manifest.Database];
        EXPECT_EQ(cluster_.state->databases, expected) << context;
    }
    // Cuts `operation` at every step; the next command settles what each
    // cut left before `check` looks.
    template <typename Operation, typename Check>
    void cutAtEveryStep(Operation operation, Check check) {
        RestoreFixture::cutAtEveryStep(
            operation, [&](int) { recover(); }, check);
    }
};

TEST_F(SnapshotRecovery, ARestoreCutAnywhereEndsOldOrNew) {
    ASSERT_TRUE(Take(project_, "a"));
    setState("changed");
    // The data directory is a running container's mount source: it stays
    // the same directory, whatever is exchanged inside it.
    const auto dataInode = restore::InodeOf(restore::DataDir(dir_));
    int restored = 0;
    cutAtEveryStep([&] { (void)Restore(project_, "a"); },
                   [&](const std::string& context) {
                       EXPECT_EQ(restore::InodeOf(restore::DataDir(dir_)), dataInode) << context;
                       const std::string database = cluster_.state->databases["shop"];
                       EXPECT_EQ(database, fileState()) << context << ": a mix of the two states";
                       EXPECT_TRUE(database == "orig" || database == "changed") << context;
                       expectNoLeftovers(context);
                       if (database == "orig") ++restored;
                       setState("changed");
                   });
    EXPECT_EQ(cluster_.state->databases["shop"], "orig") << "the uncut run restores";
    EXPECT_EQ(fileState(), "orig");
    EXPECT_EQ(restore::InodeOf(restore::DataDir(dir_)), dataInode);
    EXPECT_GT(restored, 0) << "a run cut in its swap phase is finished by the next";
}

TEST_F(SnapshotRecovery, ATakeCutAnywhereLeavesASnapshotWithItsDatabaseOrNone) {
    cutAtEveryStep([&] { (void)Take(project_, "a"); },
                   [&](const std::string& context) {
                       expectNoLeftovers(context);
                       auto listed = List(dir_);
                       ASSERT_TRUE(listed);
                       for (const auto& manifest : *listed) {
                           EXPECT_EQ(cluster_.state->databases[manifest.Database], "orig") << context;
                           ASSERT_TRUE(Delete(project_, manifest.Name)) << context;
                       }
                   });
}

TEST_F(SnapshotRecovery, ADeleteCutAnywhereEndsWithTheSnapshotWholeOrGone) {
    ASSERT_TRUE(Take(project_, "a"));
    cutAtEveryStep([&] { (void)Delete(project_, "a"); },
                   [&](const std::string& context) {
                       auto listed = List(dir_);
                       ASSERT_TRUE(listed);
                       expectNoLeftovers(context);
                       if (listed->empty()) {
                           ASSERT_TRUE(Take(project_, "a")) << context;
                       }
                   });
}

TEST_F(SnapshotRecovery, AFilestoreThatIsALinkIsRefusedNotKeptAsTheLinkAlone) {
    const fs::path filestore = dir_ / "data" / "filestore" / "shop";
    fs::rename(filestore, dir_ / "data" / "moved");
    fs::create_directory_symlink(dir_ / "data" / "moved", filestore);
    auto taken = Take(project_, "a");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(),
              "data/filestore/shop is a symbolic link: a snapshot would keep the link, not the files; "
              "put the directory in its place");
    EXPECT_EQ(cluster_.state->databases.size(), 1u) << "nothing copied";
    auto listed = List(dir_);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST_F(SnapshotRecovery, EveryCommandWaitsForTheOneProjectLock) {
    ASSERT_TRUE(Take(project_, "a"));
    auto held = restore::LockProject(dir_);
    ASSERT_TRUE(held);
    auto taken = Take(project_, "b");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), restore::kProjectBusy);
    auto restored = Restore(project_, "a");
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(), restore::kProjectBusy);
    auto deleted = Delete(project_, "a");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), restore::kProjectBusy);
}

}  // namespace
}  // namespace zun::snapshot
