// Backup restores cut short at every step the database server sees, as
// kill -9 would cut them, then followed by another command: a backup
// recovery or a snapshot, which must first settle what the cut run left.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "backup/backup.hpp"
#include "restore/journal.hpp"
#include "restore/lock.hpp"
#include "restore/names.hpp"
#include "restore_fixture.hpp"
#include "snapshot/snapshot.hpp"

namespace zun::backup {
namespace {

namespace fs = std::filesystem;

class BackupRecovery : public test::RestoreFixture {
protected:
    void SetUp() override {
        RestoreFixture::SetUp();
        fs::create_directories(filestore());
        setState("old");
        write(dir_ / "dump.sql", "new");
        fs::create_directories(dir_ / "files");
        write(dir_ / "files" / "file", "new");
    }

    void setState(const std::string& text) {
        cluster_.state->databases["shop"] = text;
        write(filestore() / "file", text);
    }

    // A loader that puts the dump's text into the database.
    LoadFunction loader() {
        return [this](const std::string& database, DumpFormat, int in) -> Status {
            std::string text;
            char buffer[4096];
            for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<std::size_t>(n));
            cluster_.state->databases[database] = text;
            return {};
        };
    }
    Result<RestoreResult> restore() {
        return Restore(project_, RestoreSource{.file = dir_ / "dump.sql", .filestore = dir_ / "files"}, loader(),
                       false);
    }

    // Cuts a restore at every step; after each cut `next` runs, `check`
    // looks at the outcome, and the old state is set again.
    template <typename Next, typename Check>
    void cutAtEveryStep(Next next, Check check) {
        RestoreFixture::cutAtEveryStep([&] { (void)restore(); }, next,
                                       [&](const std::string& context) {
                                           check(context);
                                           setState("old");
                                       });
    }

    void expectNoLeftovers(const std::string& context) {
        EXPECT_FALSE(fs::exists(restore::JournalPath(BackupsDir(dir_)))) << context;
        for (const auto& entry : fs::directory_iterator(filestore().parent_path())) {
            EXPECT_EQ(entry.path().filename(), "shop") << context;
        }
    }
};

TEST_F(BackupRecovery, ARestoreCutAnywhereEndsOldOrNew) {
    cutAtEveryStep([&](int) { ASSERT_TRUE(Recover(project_)); },
                   [&](const std::string& context) {
                       const std::string database = cluster_.state->databases["shop"];
                       EXPECT_EQ(database, contents(filestore() / "file")) << context << ": a mix of the two states";
                       EXPECT_EQ(cluster_.state->databases.size(), 1u) << context;
                       expectNoLeftovers(context);
                   });
    EXPECT_EQ(cluster_.state->databases, (std::map<std::string, std::string>{{"shop", "new"}}));
    EXPECT_EQ(contents(filestore() / "file"), "new");
}

TEST_F(BackupRecovery, ASnapshotAfterACutRestoreCapturesOneStateNotAMix) {
    cutAtEveryStep(
        [&](int step) {
            auto taken = snapshot::Take(project_, "s" + std::to_string(step));
            ASSERT_TRUE(taken) << taken.error().message();
        },
        [&](const std::string& context) {
            expectNoLeftovers(context);
            auto listed = snapshot::List(dir_);
            ASSERT_TRUE(listed);
            ASSERT_FALSE(listed->empty());
            const auto& manifest = listed->back();
            const std::string database = cluster_.state->databases[manifest.Database];
            const fs::path copied =
                snapshot::SnapshotsDir(dir_) / manifest.Name / "data" / "filestore" / "shop" / "file";
            EXPECT_EQ(database, contents(copied)) << context << ": the snapshot holds a mix";
        });
}

TEST_F(BackupRecovery, ARestoreKeepsTheModeOfTheFilestoreRoot) {
    // A filestore the user narrowed stays narrowed; a first one gets Odoo's.
    for (const auto& [live, expected] :
         {std::pair{std::optional<mode_t>(0750), mode_t{0750}}, std::pair{std::optional<mode_t>(0700), mode_t{0700}},
          std::pair{std::optional<mode_t>(), mode_t{0755}}}) {
        fs::remove_all(filestore());
        if (live) {
            fs::create_directories(filestore());
            ASSERT_EQ(::chmod(filestore().c_str(), *live), 0);
        }
        auto restored = restore();
        ASSERT_TRUE(restored) << restored.error().message();
        struct stat st;
        ASSERT_EQ(::stat(filestore().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, expected) << std::oct << live.value_or(0);
        EXPECT_EQ(contents(filestore() / "file"), "new");
    }
}

TEST_F(BackupRecovery, EveryBackupCommandWaitsForTheOneProjectLock) {
    auto held = restore::LockProject(dir_);
    ASSERT_TRUE(held);
    auto restored = restore();
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(), restore::kProjectBusy);
    auto taken = Take(project_, "b", [](const std::string&, int) -> Status { return {}; });
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), restore::kProjectBusy);
    auto deleted = Delete(dir_, "b");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), restore::kProjectBusy);
    EXPECT_EQ(cluster_.state->databases, (std::map<std::string, std::string>{{"shop", "old"}}));
}

TEST_F(BackupRecovery, APlantedJournalIsReportedAndNothingIsTouched) {
    // The journal names another database and the live filestore as what to
    // remove: a run that trusted it would drop the one and delete the other.
    cluster_.state->databases["victim"] = "theirs";
    fs::create_directories(BackupsDir(dir_));
    ASSERT_TRUE(restore::WriteJournal(BackupsDir(dir_), restore::Journal{.op = "restore",
                                                                         .phase = "prepare",
                                                                         .database = "shop",
                                                                         .staged = "victim",
                                                                         .retired = "shop_old",
                                                                         .built = filestore(),
                                                                         .target = filestore()}));
    auto recovered = Recover(project_);
    ASSERT_FALSE(recovered);
    EXPECT_NE(recovered.error().message().find("was not written by zun"), std::string::npos)
        << recovered.error().message();
    EXPECT_TRUE(cluster_.state->dropped.empty());
    EXPECT_EQ(contents(filestore() / "file"), "old");
    EXPECT_TRUE(fs::exists(restore::JournalPath(BackupsDir(dir_))));
}

}  // namespace
}  // namespace zun::backup
