// The object store against a real S3-compatible server (s3rver on loopback,
// checking signatures): uploads whole and in parts, paged listings,
// downloads, deletes, and the failures a user meets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "objstore/store.hpp"
#include "s3rver_fixture.hpp"

namespace zun::objstore {
namespace {

namespace fs = std::filesystem;

class ObjectStore : public test::S3rverTest {
protected:
    ObjectStore() : S3rverTest("zun-objstore") {}

    void SetUp() override {
        S3rverTest::SetUp();
        if (setUpStopped()) return;
        settings_ = Settings{};
        settings_.endpoint = endpoint();
        settings_.access_key = test::kS3rverKey;
        settings_.secret_key = test::kS3rverSecret;
        settings_.bucket = test::kS3rverBucket;
    }

    // A file of `size` pseudo-random bytes (a different stream per seed).
    fs::path makeFile(const std::string& name, std::size_t size, unsigned seed = 1) {
        std::mt19937 random(seed);
        std::string bytes(size, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::vector<std::string> keys(const std::string& prefix) {
        auto listed = List(settings_, prefix);
        EXPECT_TRUE(listed) << listed.error().message();
        std::vector<std::string> found;
        if (listed) {
            for (const auto& object : *listed) found.push_back(object.key);
        }
        return found;
    }

    Settings settings_;
};

template <class T>
std::string errorOf(const Result<T>& result) {
    return result ? std::string("(succeeded)") : result.error().message();
}

TEST_F(ObjectStore, RoundTripsAFileWholeAndInParts) {
    settings_.part_size = 5 << 20;
    struct Case {
        const char* key;
        std::size_t size;
    };
    // Below the part size one part; above it three parts, the last one short; an empty file by one PUT.
    const Case cases[] = {
        {"round/small.zip", 300 * 1024}, {"round/large.zip", (11 << 20) + 12345}, {"round/empty.zip", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const fs::path file = makeFile("source", c.size, static_cast<unsigned>(c.size));
        std::uint64_t last_done = 0;
        bool monotonic = true;
        auto uploaded = Upload(settings_, c.key, file, [&](std::uint64_t done, std::uint64_t total) {
            monotonic = monotonic && done >= last_done && total == c.size;
            last_done = done;
            return true;
        });
        ASSERT_TRUE(uploaded) << uploaded.error().message();
        EXPECT_TRUE(monotonic);
        EXPECT_EQ(last_done, c.size);

        const fs::path fetched = dir_ / "fetched.zip";
        auto downloaded = Download(settings_, c.key, fetched);
        ASSERT_TRUE(downloaded) << downloaded.error().message();
        EXPECT_TRUE(contents(fetched) == contents(file)) << "the fetched bytes differ";
        EXPECT_EQ(fs::status(fetched).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    auto listed = List(settings_, "round/");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].key, "round/empty.zip");
    EXPECT_EQ((*listed)[1].key, "round/large.zip");
    EXPECT_EQ((*listed)[1].size, (11u << 20) + 12345);
    EXPECT_EQ((*listed)[2].size, 300u * 1024);
    EXPECT_FALSE((*listed)[2].last_modified.empty());
}

// A killed download leaves its temporary file; the next download of that
// name removes it, but not the file of a download still running (which holds
// a lock on it) nor those of other names.
TEST_F(ObjectStore, ADownloadRemovesTheTemporaryFilesOfKilledOnes) {
    ASSERT_TRUE(Upload(settings_, "parts/a.zip", makeFile("source", 1000)));
    for (const char* name : {".a.zip.part-Ab12cd", ".a.zip.part-running", ".b.zip.part-Ab12cd", ".a.zip.part-x"}) {
        std::ofstream(dir_ / name) << "partial";
    }
    const int running = ::open((dir_ / ".a.zip.part-running").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX), 0);
    fs::rename(dir_ / ".a.zip.part-running", dir_ / ".a.zip.part-Run123");

    auto downloaded = Download(settings_, "parts/a.zip", dir_ / "a.zip");
    ::close(running);
    ASSERT_TRUE(downloaded) << downloaded.error().message();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{".a.zip.part-Run123", ".a.zip.part-x", ".b.zip.part-Ab12cd", "a.zip",
                                              "source"}));
}

TEST_F(ObjectStore, ListsEveryPageOfItsPrefixOnly) {
    settings_.max_keys = 2;
    const fs::path file = makeFile("tiny", 10);
    std::vector<std::string> expected;
    for (const char* name : {"b", "a", "e", "c", "d"}) {
        const std::string key = std::string("paged/") + name + ".zip";
        ASSERT_TRUE(Upload(settings_, key, file));
        expected.push_back(key);
    }
    ASSERT_TRUE(Upload(settings_, "paged-not/x.zip", file));
    ASSERT_TRUE(Upload(settings_, "other/paged/x.zip", file));
    std::ranges::sort(expected);
    EXPECT_EQ(keys("paged/"), expected);
    EXPECT_TRUE(keys("nothing-here/").empty());
}

TEST_F(ObjectStore, DeletesAndReportsMissingObjects) {
    const fs::path file = makeFile("tiny", 10);
    ASSERT_TRUE(Upload(settings_, "gone/a.zip", file));
    ASSERT_TRUE(Upload(settings_, "gone/b.zip", file));
    auto removed = Remove(settings_, "gone/a.zip");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(keys("gone/"), std::vector<std::string>{"gone/b.zip"});

    auto again = Remove(settings_, "gone/a.zip");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrNoSuchKey)) << again.error().message();
    EXPECT_TRUE(again.error().message().starts_with("cannot delete backups/gone/a.zip: ")) << again.error().message();

    auto fetched = Download(settings_, "gone/a.zip", dir_ / "a.zip");
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().is(ErrNoSuchKey)) << fetched.error().message();
    EXPECT_EQ(fetched.error().message(),
              "cannot download backups/gone/a.zip: NoSuchKey: The specified key does not exist.");
    // Neither the file nor its temporary is left.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"tiny"});
}

// s3rver checks the access key of a V4 signature, not the signature itself (SignatureDoesNotMatch
// is shown against a fixed answer in objstore_test.cpp).
TEST_F(ObjectStore, AnUnknownAccessKeyGivesTheStoresErrorAndNeverTheSecret) {
    const fs::path file = makeFile("tiny", 10);
    ASSERT_TRUE(Upload(settings_, "auth/present.zip", file));
    Settings wrong = settings_;
    wrong.access_key = "NOSUCHKEY";
    wrong.secret_key = "wrong-Secret-71x";
    const std::string expected =
        "InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records.";
    const std::pair<std::string, std::string> cases[] = {
        {errorOf(Upload(wrong, "auth/new.zip", file)), "cannot upload backups/auth/new.zip: "},
        {errorOf(List(wrong, "auth/")), "cannot list backups/auth/: "},
        {errorOf(Download(wrong, "auth/present.zip", dir_ / "x.zip")), "cannot download backups/auth/present.zip: "},
        {errorOf(Remove(wrong, "auth/present.zip")), "cannot delete backups/auth/present.zip: "},
    };
    for (const auto& [error, context] : cases) {
        EXPECT_EQ(error, context + expected);
        EXPECT_EQ(error.find(wrong.secret_key), std::string::npos) << error;
    }
    EXPECT_EQ(keys("auth/"), std::vector<std::string>{"auth/present.zip"});
}

TEST_F(ObjectStore, AStoppedUploadLeavesNoObject) {
    settings_.part_size = 5 << 20;
    for (std::size_t size : {std::size_t{3} << 20, (std::size_t{12} << 20) + 1}) {
        SCOPED_TRACE(size);
        const fs::path file = makeFile("big", size);
        auto uploaded = Upload(settings_, "stopped/" + std::to_string(size), file,
                               [&](std::uint64_t done, std::uint64_t) { return done < size * 3 / 4; });
        ASSERT_FALSE(uploaded);
        EXPECT_TRUE(uploaded.error().is(ErrCancelled)) << uploaded.error().message();
        EXPECT_TRUE(keys("stopped/" + std::to_string(size)).empty());
    }
}

// The upload runs in a child process that is killed outright midway: no abort, no clean-up.
TEST_F(ObjectStore, AKilledUploadLeavesNoObject) {
    settings_.part_size = 5 << 20;
    for (std::size_t size : {std::size_t{4} << 20, (std::size_t{12} << 20) + 1}) {
        SCOPED_TRACE(size);
        const fs::path file = makeFile("big", size);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)Upload(settings_, "killed/" + std::to_string(size), file, [&](std::uint64_t done, std::uint64_t) {
                if (done > size * 3 / 4) ::raise(SIGKILL);
                return true;
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the upload ended before the kill";
        // The server notices the dropped connection by itself; give it a moment.
        ::usleep(500 * 1000);
        EXPECT_TRUE(keys("killed/" + std::to_string(size)).empty());
    }
}

TEST_F(ObjectStore, AnUnreachableEndpointIsNamed) {
    // A port that was just free: bound, then closed, so nothing listens there.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    settings_.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    settings_.retry_delay_ms = 5;

    auto listed = List(settings_, "p/");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().message().starts_with("cannot list backups/p/: cannot reach the object store at " +
                                                     settings_.endpoint + ": "))
        << listed.error().message();
    EXPECT_EQ(listed.error().message().find(settings_.secret_key), std::string::npos);
}

}  // namespace
}  // namespace zun::objstore
