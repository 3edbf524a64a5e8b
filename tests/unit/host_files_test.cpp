#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/files.hpp"

namespace fs = std::filesystem;

namespace zun::host {
namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zun-host-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
    static void touch(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t modeOf(const fs::path& path) {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    fs::path root;
};

using Files = TempDir;

TEST_F(Files, ExistsDistinguishesMissingFromUnreadable) {
    touch(root / "file");
    EXPECT_TRUE(Exists(root / "file"));
    EXPECT_TRUE(Exists(root));
    EXPECT_FALSE(Exists(root / "missing"));
    fs::create_symlink(root / "missing", root / "dangling");
    EXPECT_FALSE(Exists(root / "dangling"));
    if (::geteuid() != 0) {
        fs::create_directory(root / "locked");
        touch(root / "locked" / "inside");
        fs::permissions(root / "locked", fs::perms::none);
        EXPECT_TRUE(Exists(root / "locked" / "inside"));
        fs::permissions(root / "locked", fs::perms::owner_all);
    }
}

TEST_F(Files, RemoveContentsEmptiesButKeepsTheDirectory) {
    touch(root / "a.txt");
    touch(root / ".hidden");
    fs::create_directories(root / "nested" / "deeper");
    touch(root / "nested" / "deeper" / "file");
    touch(root / "nested" / ".dot");
    ASSERT_TRUE(RemoveContents(root));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Files, RemoveContentsRemovesLinksNotTheirTargets) {
    fs::create_directories(root / "keep");
    touch(root / "keep" / "precious");
    fs::create_directories(root / "work");
    fs::create_directory_symlink(root / "keep", root / "work" / "link");
    ASSERT_TRUE(RemoveContents(root / "work"));
    EXPECT_TRUE(fs::is_empty(root / "work"));
    EXPECT_TRUE(fs::exists(root / "keep" / "precious"));
}

TEST_F(Files, RemoveContentsOfMissingDirectoryFailsOnOpen) {
    auto status = RemoveContents(root / "missing");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "error opening directory open " + (root / "missing").string() + ": No such file or directory");
}

TEST_F(Files, RemoveContentsReportsAnEntryThatCannotBeRemoved) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    fs::create_directories(root / "dir" / "sub");
    touch(root / "dir" / "sub" / "file");
    fs::permissions(root / "dir" / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    auto status = RemoveContents(root / "dir");
    fs::permissions(root / "dir" / "sub", fs::perms::owner_all);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with("error removing directory ")) << status.error().message();
}

TEST_F(Files, RMFullRemovesTheDirectory) {
    fs::create_directories(root / "v" / "odoo" / ".git");
    touch(root / "v" / "odoo" / ".git" / "HEAD");
    ASSERT_TRUE(RMFull(root / "v"));
    EXPECT_FALSE(fs::exists(root / "v"));
}

TEST_F(Files, RMFullOfMissingDirectoryWrapsTheOpenError) {
    auto status = RMFull(root / "missing");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with("data files removal failed error opening directory open "))
        << status.error().message();
}

TEST_F(Files, WriteFileAtomicCreatesWithModeAndReplacesWhole) {
    const mode_t mask = CurrentUmask();
    const fs::path file = root / "out.txt";
    ASSERT_TRUE(WriteFileAtomic(file, "a long first version\n", 0640));
    EXPECT_EQ(read(file), "a long first version\n");
    EXPECT_EQ(modeOf(file), 0640 & ~mask);

    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(WriteFileAtomic(file, "short\n", 0666));
    EXPECT_EQ(read(file), "short\n");
    EXPECT_EQ(modeOf(file), 0600u) << "an existing file keeps its mode";

    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST_F(Files, WriteFileAtomicWritesThroughASymlink) {
    fs::create_directory(root / "real");
    touch(root / "real" / "target", "old");
    fs::create_symlink(root / "real" / "target", root / "link");
    ASSERT_TRUE(WriteFileAtomic(root / "link", "new", 0644));
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    EXPECT_EQ(read(root / "real" / "target"), "new");
}

TEST_F(Files, WriteFileAtomicFailsInMissingDirectory) {
    auto status = WriteFileAtomic(root / "nope" / "file", "x", 0644);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message().find((root / "nope" / "file").string()), std::string::npos);
}

}  // namespace
}  // namespace zun::host
