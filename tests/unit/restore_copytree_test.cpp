// CopyTree on a small data directory: every way of making a file (reflink,
// hard link, copy) gives the same tree, and hard links are made only where
// they are allowed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "restore/copytree.hpp"
#include "test_support.hpp"

namespace zun::restore {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class CopyTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::makeTempDir("zun-copytree");
        ASSERT_FALSE(root.empty());
        source = root / "data";
        std::string big(3 * 1024 * 1024 + 17, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
        files = {
            {"filestore/shop/ab/ab12cd", "attachment one"},
            {"filestore/shop/ff/ff00ee", big},
            {"filestore/shop/00/empty", ""},
            {"sessions/werkzeug_1.sess", "session"},
            {"addons/18.0/mod/__init__.py", "# module"},
        };
        for (const auto& [path, text] : files) writeFile(source / path, text);
        ::chmod((source / "sessions/werkzeug_1.sess").c_str(), 0600);
        ::chmod((source / "addons").c_str(), 0750);
        const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, (source / "filestore/shop/ab/ab12cd").c_str(), times, 0);
        fs::create_symlink("../filestore/shop/ab/ab12cd", source / "sessions" / "link");
        fs::create_directories(source / "empty-dir");
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path copyWith(const std::string& name, const CopyOptions& options, CopyStats& stats) {
        const fs::path target = root / name;
        fs::create_directory(target);
        auto copied = CopyTree(source, target, options);
        EXPECT_TRUE(copied) << copied.error().message();
        if (copied) stats = *copied;
        return target;
    }

    void expectSameTree(const fs::path& target) {
        for (const auto& [path, text] : files) {
            EXPECT_EQ(readFile(target / path), text) << path;
            EXPECT_EQ(statOf(target / path).st_mode, statOf(source / path).st_mode) << path;
        }
        EXPECT_EQ(statOf(target / "addons").st_mode & 07777, 0750u);
        EXPECT_EQ(statOf(target / "filestore/shop/ab/ab12cd").st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(fs::read_symlink(target / "sessions" / "link"), "../filestore/shop/ab/ab12cd");
        EXPECT_TRUE(fs::is_directory(target / "empty-dir"));
    }

    bool sameInode(const fs::path& target, const std::string& path) {
        return statOf(target / path).st_ino == statOf(source / path).st_ino;
    }

    fs::path root, source;
    std::map<std::string, std::string> files;
};

TEST_F(CopyTreeTest, PlainCopyMakesNewFiles) {
    CopyStats stats;
    const fs::path target = copyWith("copy", CopyOptions{.reflink = false, .mayLink = nullptr}, stats);
    expectSameTree(target);
    EXPECT_EQ(stats.files, 5);
    EXPECT_EQ(stats.copied, 5);
    EXPECT_EQ(stats.linked + stats.reflinked, 0);
    for (const auto& [path, text] : files) EXPECT_FALSE(sameInode(target, path)) << path;
    // A change to the copy leaves the source alone.
    writeFile(target / "sessions/werkzeug_1.sess", "changed");
    EXPECT_EQ(readFile(source / "sessions/werkzeug_1.sess"), "session");
}

TEST_F(CopyTreeTest, HardLinksOnlyWhereAllowed) {
    CopyStats stats;
    const fs::path target = copyWith("linked", CopyOptions{.reflink = false, .mayLink = IsFilestoreFile}, stats);
    expectSameTree(target);
    EXPECT_EQ(stats.linked, 3);
    EXPECT_EQ(stats.copied, 2);
    EXPECT_TRUE(sameInode(target, "filestore/shop/ab/ab12cd"));
    EXPECT_TRUE(sameInode(target, "filestore/shop/ff/ff00ee"));
    EXPECT_FALSE(sameInode(target, "sessions/werkzeug_1.sess"));
    EXPECT_FALSE(sameInode(target, "addons/18.0/mod/__init__.py"));
}

TEST_F(CopyTreeTest, DataDirOptionsNeverShareFilesOutsideTheFilestore) {
    CopyStats stats;
    const fs::path target = copyWith("data-copy", DataDirOptions(), stats);
    expectSameTree(target);
    EXPECT_EQ(stats.files, 5);
    EXPECT_EQ(stats.reflinked + stats.linked + stats.copied, 5);
    // Reflinks where the file system has them (new inodes), else hard links
    // for the filestore; the rest is never a hard link.
    EXPECT_FALSE(sameInode(target, "sessions/werkzeug_1.sess"));
    EXPECT_FALSE(sameInode(target, "addons/18.0/mod/__init__.py"));
    if (stats.reflinked == 0) {
        EXPECT_EQ(stats.linked, 3);
    }
    EXPECT_EQ(stats.bytes, static_cast<std::int64_t>(files["filestore/shop/ff/ff00ee"].size() + 14 + 7 + 8));
}

TEST_F(CopyTreeTest, IsFilestoreFileTakesOnlyTheFilestoreTree) {
    EXPECT_TRUE(IsFilestoreFile("filestore/shop/ab/ab12"));
    EXPECT_FALSE(IsFilestoreFile("sessions/filestore"));
    EXPECT_FALSE(IsFilestoreFile("filestores/x"));
    EXPECT_FALSE(IsFilestoreFile(""));
}

TEST_F(CopyTreeTest, ExistingTargetFileIsAnErrorNotOverwritten) {
    const fs::path target = root / "busy";
    writeFile(target / "sessions/werkzeug_1.sess", "mine");
    auto copied = CopyTree(source, target, CopyOptions{.reflink = false, .mayLink = nullptr});
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message().find("sessions"), std::string::npos) << copied.error().message();
}

TEST_F(CopyTreeTest, MissingSourceIsAnError) {
    fs::create_directory(root / "t");
    auto copied = CopyTree(root / "absent", root / "t", DataDirOptions());
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message().find("absent"), std::string::npos);
}

}  // namespace
}  // namespace zun::restore
