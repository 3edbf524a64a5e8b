// Remote project backups through zun.yaml's backup settings, against s3rver
// on loopback: names, the settings that make a store, and the round trip.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/backup.hpp"
#include "objstore/store.hpp"
#include "project/backup_remote.hpp"
#include "s3rver_fixture.hpp"

namespace zun::project {
namespace {

namespace fs = std::filesystem;

config::ZunBackup configured(std::string endpoint) {
    return config::ZunBackup{"b2", std::move(endpoint), test::kS3rverKey, test::kS3rverSecret, test::kS3rverBucket};
}

TEST(BackupRemote, RefusesWhatTheLocalStoreRefuses) {
    // One rule for local and remote names: a remote backup that is listed can
    // be fetched into .zun/backups.
    const config::ZunBackup backup = configured("http://127.0.0.1:1");
    for (const char* bad : {"", "a/b", "..", "x..y", "tab\there", ".", "before upgrade", ".hidden"}) {
        ASSERT_FALSE(zun::backup::CheckName(bad)) << bad;
        auto fetched = FetchBackup(backup, "shop", bad, fs::temp_directory_path() / "never.zip", {});
        ASSERT_FALSE(fetched) << bad;
        EXPECT_EQ(fetched.error().message(), zun::backup::CheckName(bad).error().message()) << bad;
        auto deleted = DeleteRemoteBackup(backup, "shop", bad);
        ASSERT_FALSE(deleted) << bad;
        EXPECT_TRUE(deleted.error().message().starts_with("invalid backup name ")) << deleted.error().message();
    }
}

TEST(BackupRemote, NeedsATypeAnEndpointABucketAndBothKeys) {
    const config::ZunBackup full = configured("https://s3.us-west-004.backblazeb2.com");
    EXPECT_TRUE(RemoteStoreConfigured(full));
    config::ZunBackup s3 = full;
    s3.Type = "s3";
    EXPECT_TRUE(RemoteStoreConfigured(s3));

    const std::pair<std::string config::ZunBackup::*, std::string> cases[] = {
        {&config::ZunBackup::Type, "backup type \"\" has no remote store (use \"b2\" or \"s3\" in zun.yaml)"},
        {&config::ZunBackup::Endpoint, "backup.endpoint is not set in zun.yaml"},
        {&config::ZunBackup::Bucket, "backup.bucket is not set in zun.yaml"},
        {&config::ZunBackup::AccessKey, "backup.access_key is not set in zun.yaml"},
        {&config::ZunBackup::SecretKey, "backup.secret_key is not set in zun.yaml"},
    };
    for (const auto& [field, error] : cases) {
        config::ZunBackup partial = full;
        partial.*field = "";
        EXPECT_FALSE(RemoteStoreConfigured(partial)) << error;
        auto listed = ListRemoteBackups(partial, "proj");
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().message(), error);
    }
}

class BackupRemoteStore : public test::S3rverTest {
protected:
    BackupRemoteStore() : S3rverTest("zun-backup-remote") {}

    void SetUp() override {
        S3rverTest::SetUp();
        if (setUpStopped()) return;
        backup_ = configured(endpoint());
    }

    fs::path writeArchive(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / (name + ".zip");
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    config::ZunBackup backup_;
};

TEST_F(BackupRemoteStore, PushesListsFetchesAndDeletesAProjectsBackups) {
    ASSERT_TRUE(PushBackup(backup_, "shop", writeArchive("monday", "first backup")));
    ASSERT_TRUE(PushBackup(backup_, "shop", writeArchive("2026-12-16T19-00-00", std::string(70000, 'z'))));
    ASSERT_TRUE(PushBackup(backup_, "shop-eu", writeArchive("other", "another project's")));
    // Objects that are not backups of the project by their key.
    objstore::Settings raw;
    raw.endpoint = backup_.Endpoint;
    raw.access_key = backup_.AccessKey;
    raw.secret_key = backup_.SecretKey;
    raw.bucket = backup_.Bucket;
    const fs::path stray = writeArchive("stray", "x");
    for (const char* key : {"shop/notes.txt", "shop/sub/deep.zip", "shop/bad..name.zip"}) {
        ASSERT_TRUE(objstore::Upload(raw, key, stray)) << key;
    }

    auto listed = ListRemoteBackups(backup_, "shop");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].Name, "2026-12-16T19-00-00");
    EXPECT_EQ((*listed)[0].Size, 70000u);
    EXPECT_EQ((*listed)[1].Name, "monday");
    EXPECT_EQ((*listed)[1].Size, 12u);
    EXPECT_FALSE((*listed)[1].Modified.empty());

    const fs::path dest = dir_ / "restore" / "monday.zip";
    fs::create_directories(dest.parent_path());
    auto fetched = FetchBackup(backup_, "shop", "monday", dest);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(contents(dest), "first backup");

    ASSERT_TRUE(DeleteRemoteBackup(backup_, "shop", "monday"));
    listed = ListRemoteBackups(backup_, "shop");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].Name, "2026-12-16T19-00-00");

    for (auto result :
         {FetchBackup(backup_, "shop", "monday", dir_ / "again.zip"), DeleteRemoteBackup(backup_, "shop", "monday")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "no remote backup \"monday\"");
        EXPECT_TRUE(result.error().is(objstore::ErrNoSuchKey));
    }
    EXPECT_FALSE(fs::exists(dir_ / "again.zip"));
}

TEST_F(BackupRemoteStore, RefusesBadNamesBeforeAnyRequest) {
    auto pushed = PushBackup(backup_, "shop", writeArchive("x..y", "z"));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), "invalid backup name \"x..y\": it must not contain \"..\"");
    const fs::path not_zip = dir_ / "dump.sql";
    std::ofstream(not_zip) << "select 1;";
    pushed = PushBackup(backup_, "shop", not_zip);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), not_zip.string() + " is not a .zip backup");
    auto fetched = FetchBackup(backup_, "shop", "../shop-eu/other", dir_ / "x.zip");
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().message().starts_with("invalid backup name")) << fetched.error().message();
    auto listed = ListRemoteBackups(backup_, "../etc");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "invalid project name \"../etc\"");
}

}  // namespace
}  // namespace zun::project
