// The journal of an operation under way: written privately, read back only
// when zun could have written it, and settled into the old state or the new.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "restore/journal.hpp"
#include "restore/names.hpp"
#include "restore/swap.hpp"
#include "restore_fixture.hpp"

namespace zun::restore {
namespace {

namespace fs = std::filesystem;

class JournalTest : public test::RestoreFixture {
protected:
    void SetUp() override {
        RestoreFixture::SetUp();
        fs::create_directories(BackupsDir(dir_));
        fs::create_directories(SnapshotsDir(dir_));
        fs::create_directories(filestore());
    }

    // A backup restore as zun records it, its new filestore built.
    Journal backupRestore() {
        const fs::path built = DataDir(dir_) / "filestore" / ".zun-tmp-shop-1-abcdef";
        fs::create_directories(built);
        write(built / "file", "new");
        return Journal{.op = "restore",
                       .phase = "prepare",
                       .database = "shop",
                       .staged = UniqueDatabaseName("shop", "restore"),
                       .retired = UniqueDatabaseName("shop", "old"),
                       .built = built,
                       .target = filestore(),
                       .builtInode = InodeOf(built)};
    }

    // The delete of snapshot "a" with its database, as zun records it; the
    // snapshot is still in place.
    Journal snapshotDelete(const std::string& database, std::uint64_t inode) const {
        const fs::path snapshots = SnapshotsDir(dir_);
        return Journal{.op = "delete",
                       .name = "a",
                       .database = database,
                       .built = snapshots / ".deleting-a",
                       .target = snapshots / "a",
                       .builtInode = inode};
    }
};

TEST_F(JournalTest, RoundTripIsPrivateAndRemovable) {
    const Journal written = backupRestore();
    const fs::path dir = BackupsDir(dir_);
    ASSERT_TRUE(WriteJournal(dir, written));
    struct stat st;
    ASSERT_EQ(::stat(JournalPath(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto read = ReadJournal(dir, project_);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->staged, written.staged);
    EXPECT_EQ((*read)->built, written.built);
    EXPECT_EQ((*read)->target, written.target);
    EXPECT_EQ((*read)->builtInode, written.builtInode);

    ASSERT_TRUE(RemoveJournal(dir));
    auto none = ReadJournal(dir, project_);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(RemoveJournal(dir)) << "no journal is fine";
}

TEST_F(JournalTest, AnExchangeByEntryIsRecordedWithItsEntries) {
    Journal written = backupRestore();
    written.byEntry = true;
    written.entries = {{.name = "filestore", .newInode = 11, .oldInode = 12}, {.name = "sessions", .newInode = 13}};
    ASSERT_TRUE(WriteJournal(BackupsDir(dir_), written));
    auto read = ReadJournal(BackupsDir(dir_), project_);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE((*read)->byEntry);
    ASSERT_EQ((*read)->entries.size(), 2u);
    EXPECT_EQ((*read)->entries[0].name, "filestore");
    EXPECT_EQ((*read)->entries[0].newInode, 11u);
    EXPECT_EQ((*read)->entries[0].oldInode, 12u);
    EXPECT_EQ((*read)->entries[1].name, "sessions");
    EXPECT_EQ((*read)->entries[1].oldInode, 0u);
}

TEST_F(JournalTest, BrokenJournalsNameTheFile) {
    const fs::path dir = BackupsDir(dir_);
    for (const char* text : {"{not json", R"({"other": 1})", R"({"op": 7, "database": "shop"})"}) {
        write(JournalPath(dir), text);
        ::chmod(JournalPath(dir).c_str(), 0600);
        auto journal = ReadJournal(dir, project_);
        ASSERT_FALSE(journal) << text;
        EXPECT_TRUE(journal.error().message().starts_with(JournalPath(dir).string() + ": "))
            << journal.error().message();
    }
}

TEST_F(JournalTest, JournalsOfEarlierVersionsStillSettle) {
    // Backup restores named the live filestore "filestore"; snapshot
    // restores left the data directory implicit.
    const Journal j = backupRestore();
    write(JournalPath(BackupsDir(dir_)), nlohmann::json{{"op", "restore"},
                                                        {"phase", "prepare"},
                                                        {"database", "shop"},
                                                        {"staged", j.staged},
                                                        {"retired", j.retired},
                                                        {"built", j.built.string()},
                                                        {"filestore", j.target.string()},
                                                        {"built_inode", j.builtInode}}
                                             .dump());
    ::chmod(JournalPath(BackupsDir(dir_)).c_str(), 0600);
    auto read = ReadJournal(BackupsDir(dir_), project_);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ((*read)->target, filestore());

    const fs::path built = SnapshotsDir(dir_) / ".zun-tmp-restore-1-abcdef";
    fs::create_directories(built);
    write(JournalPath(SnapshotsDir(dir_)), nlohmann::json{{"op", "restore"},
                                                          {"phase", "swap"},
                                                          {"name", "a"},
                                                          {"database", "shop"},
                                                          {"staged", j.staged},
                                                          {"retired", j.retired},
                                                          {"built", built.string()},
                                                          {"built_inode", InodeOf(built)}}
                                               .dump());
    ::chmod(JournalPath(SnapshotsDir(dir_)).c_str(), 0600);
    read = ReadJournal(SnapshotsDir(dir_), project_);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ((*read)->target, DataDir(dir_));
}

TEST_F(JournalTest, OnlyJournalsZunCouldHaveWrittenAreActedOn) {
    const fs::path outside = test::makeTempDir("zun-journal-victim");
    ASSERT_FALSE(outside.empty());
    write(outside / "precious", "keep");
    fs::create_directory_symlink(outside, DataDir(dir_) / "filestore" / "link");

    struct Case {
        std::string what;
        std::function<void(Journal&)> plant;
    };
    const std::vector<Case> cases = {
        {"another database as the live one", [](Journal& j) { j.database = "victim"; }},
        {"another database as the staged one", [](Journal& j) { j.staged = "victim"; }},
        {"a staged name of another project", [](Journal& j) { j.staged = UniqueDatabaseName("other", "restore"); }},
        {"a retired name of the staged form", [](Journal& j) { j.retired = UniqueDatabaseName("shop", "restore"); }},
        {"a build folder outside the project", [&](Journal& j) { j.built = outside; }},
        {"a live folder outside the project", [&](Journal& j) { j.target = outside; }},
        {"a live folder outside data", [&](Journal& j) { j.target = dir_ / "conf"; }},
        {"a path climbing out", [&](Journal& j) { j.built = filestore() / ".." / ".." / ".." / ".."; }},
        {"a path through a link",
         [&](Journal& j) {
             j.target = DataDir(dir_) / "filestore" / "link" / "shop";
             j.built = DataDir(dir_) / "filestore" / "link" / ".zun-tmp-shop-1-abcdef";
         }},
        {"an entry climbing out",
         [](Journal& j) {
             j.byEntry = true;
             j.entries = {{.name = "..", .newInode = 1}};
         }},
        {"an entry with a path",
         [](Journal& j) {
             j.byEntry = true;
             j.entries = {{.name = "../../conf", .oldInode = 1}};
         }},
        {"an unknown operation", [](Journal& j) { j.op = "wipe"; }},
        {"an unknown phase", [](Journal& j) { j.phase = "done"; }},
        {"a snapshot delete of the live database",
         [&](Journal& j) {
             j = Journal{.op = "delete",
                         .name = "a",
                         .database = "shop",
                         .built = SnapshotsDir(dir_) / ".deleting-a",
                         .target = SnapshotsDir(dir_) / "a"};
         }},
        {"a snapshot delete elsewhere",
         [&](Journal& j) {
             j = Journal{.op = "delete",
                         .name = "a",
                         .database = UniqueDatabaseName("shop", "snap"),
                         .built = outside,
                         .target = SnapshotsDir(dir_) / "a"};
         }},
    };
    const fs::path dir = BackupsDir(dir_);
    for (const auto& c : cases) {
        Journal j = backupRestore();
        j.phase = "swap";
        cluster_.state->databases = {{"shop", "live"}, {"victim", "other"}, {j.staged, "new"}};
        c.plant(j);
        const fs::path journalDir = j.op == "delete" ? SnapshotsDir(dir_) : dir;
        ASSERT_TRUE(WriteJournal(journalDir, j)) << c.what;
        auto read = ReadJournal(journalDir, project_);
        ASSERT_FALSE(read) << c.what;
        EXPECT_NE(read.error().message().find("was not written by zun"), std::string::npos) << c.what;
        EXPECT_TRUE(fs::exists(JournalPath(journalDir))) << c.what << ": the journal is left alone";
        ASSERT_TRUE(RemoveJournal(journalDir));
    }
    EXPECT_EQ(contents(outside / "precious"), "keep");
    fs::remove_all(outside);
}

TEST_F(JournalTest, AJournalOthersMayWriteIsLeftAlone) {
    const fs::path dir = BackupsDir(dir_);
    ASSERT_TRUE(WriteJournal(dir, backupRestore()));
    ASSERT_EQ(::chmod(JournalPath(dir).c_str(), 0622), 0);
    auto read = ReadJournal(dir, project_);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("not the user's own private file"), std::string::npos);

    ASSERT_TRUE(RemoveJournal(dir));
    fs::create_symlink(dir_ / "elsewhere.json", JournalPath(dir));
    write(dir_ / "elsewhere.json", "{}");
    read = ReadJournal(dir, project_);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("not a regular file"), std::string::npos);
}

TEST_F(JournalTest, FinishingARestoreWhoseBuildFolderIsGoneKeepsTheLiveFolder) {
    // A project reset emptied data between the kill and the recovery.
    Journal j = backupRestore();
    j.phase = "swap";
    fs::remove_all(j.built);
    write(filestore() / "file", "live");
    cluster_.state->databases = {{"shop", "old"}, {j.staged, "new"}};
    auto server = cluster_.opener()(project_.server);
    ASSERT_TRUE(server);
    auto settled = Settle(**server, j);
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(cluster_.state->databases, (std::map<std::string, std::string>{{"shop", "new"}}));
    EXPECT_EQ(contents(filestore() / "file"), "live");
}

TEST_F(JournalTest, ASnapshotDeleteCutBeforeItsRenameIsFinished) {
    const fs::path snapshots = SnapshotsDir(dir_);
    fs::create_directories(snapshots / "a" / "data");
    const std::string database = UniqueDatabaseName("shop", "snap");
    cluster_.state->databases = {{"shop", "live"}, {database, "snap"}};
    ASSERT_TRUE(WriteJournal(snapshots, snapshotDelete(database, InodeOf(snapshots / "a"))));
    auto read = ReadJournal(snapshots, project_);
    ASSERT_TRUE(read) << read.error().message();
    auto server = cluster_.opener()(project_.server);
    ASSERT_TRUE(Settle(**server, **read));
    EXPECT_FALSE(fs::exists(snapshots / "a")) << "a snapshot without its database must not stay listed";
    EXPECT_FALSE(fs::exists(snapshots / ".deleting-a"));
    EXPECT_EQ(cluster_.state->databases, (std::map<std::string, std::string>{{"shop", "live"}}));
}

TEST_F(JournalTest, ASnapshotDeleteThatCannotTellWhatItMovedKeepsBothParts) {
    // Journals of earlier versions did not record the snapshot's inode;
    // another snapshot of the same name may also have taken the place.
    const fs::path snapshots = SnapshotsDir(dir_);
    fs::create_directories(snapshots / "a" / "data");
    const std::string database = UniqueDatabaseName("shop", "snap");
    for (std::uint64_t inode : {std::uint64_t{0}, InodeOf(snapshots / "a") + 1}) {
        cluster_.state->databases = {{"shop", "live"}, {database, "snap"}};
        auto server = cluster_.opener()(project_.server);
        ASSERT_TRUE(Settle(**server, snapshotDelete(database, inode)));
        EXPECT_TRUE(fs::exists(snapshots / "a" / "data")) << inode;
        EXPECT_TRUE(cluster_.state->databases.contains(database)) << inode;
    }
}

}  // namespace
}  // namespace zun::restore
