#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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
    ASSERT_TRUE(RemoveTree(root / "v"));
    EXPECT_FALSE(fs::exists(root / "v"));
}

TEST_F(Files, RMFullOfMissingDirectoryWrapsTheOpenError) {
    auto status = RemoveTree(root / "missing");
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

TEST_F(Files, WriteFileAtomicReplacesASymlinkInsteadOfWritingThroughIt) {
    fs::create_directory(root / "real");
    touch(root / "real" / "target", "old");
    ::chmod((root / "real" / "target").c_str(), 0644);
    fs::create_symlink(root / "real" / "target", root / "link");
    ASSERT_TRUE(WriteFileAtomic(root / "link", "new", 0600));
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_EQ(read(root / "link"), "new");
    EXPECT_EQ(modeOf(root / "link"), 0600 & ~CurrentUmask()) << "the link's target lends no mode";
    EXPECT_EQ(read(root / "real" / "target"), "old");
}

TEST_F(Files, WriteFileAtomicBeneathRefusesALinkedDirectory) {
    fs::create_directories(root / "project");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", root / "project" / ".vscode");
    auto status =
        WriteFileAtomic(root / "project" / ".vscode" / "launch.json", "{}", 0644, {.beneath = root / "project"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "open " + (root / "project/.vscode/launch.json").string() + ": " +
                                            (root / "project/.vscode").string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_empty(root / "outside"));

    // A real directory inside is fine; a path outside is refused.
    fs::create_directories(root / "project" / "conf");
    EXPECT_TRUE(WriteFileAtomic(root / "project" / "conf" / "x", "1", 0644, {.beneath = root / "project"}));
    EXPECT_FALSE(WriteFileAtomic(root / "outside" / "x", "1", 0644, {.beneath = root / "project"}));
    EXPECT_FALSE(fs::exists(root / "outside" / "x"));
}

TEST_F(Files, WriteFileAtomicCanTightenTheModeOfAnExistingFile) {
    touch(root / "odoo.conf", "old");
    ::chmod((root / "odoo.conf").c_str(), 0644);
    ASSERT_TRUE(WriteFileAtomic(root / "odoo.conf", "secret", 0600, {.beneath = {}, .keepExistingMode = false}));
    EXPECT_EQ(modeOf(root / "odoo.conf"), 0600u & ~CurrentUmask());
}

TEST_F(Files, WriteFileAtomicRemovesTemporariesOfKilledRuns) {
    const std::string prefix = TempPrefix("out.txt");
    EXPECT_EQ(prefix, ".out.txt.tmp-");
    // A pid that cannot be running (above the kernel's limit), the older
    // pid-less kind, and one of a live process (ours), which stays.
    touch(root / (prefix + "99999999-abcdef"));
    touch(root / (prefix + "Zx81ab"));
    const std::string live = prefix + std::to_string(::getppid()) + "-abcdef";
    touch(root / live);
    touch(root / ".other.tmp-Zx81ab");
    ASSERT_TRUE(WriteFileAtomic(root / "out.txt", "x", 0644));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".other.tmp-Zx81ab", live, "out.txt"}));
}

TEST_F(Files, TerminationDuringAWriteLeavesNoTemporary) {
    // A child rewrites a large file over and over; whenever SIGTERM lands,
    // the temporary must be gone with the process.
    const std::string big(8 << 20, 'x');
    for (int round = 0; round < 4; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) (void)WriteFileAtomic(root / "big", big, 0644);
        }
        ::usleep(static_cast<useconds_t>(50000 + round * 20000));
        ::kill(child, SIGTERM);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM);
        for (const auto& entry : fs::directory_iterator(root)) {
            EXPECT_EQ(entry.path().filename().string(), "big") << "round " << round;
        }
    }
}

TEST_F(Files, ReadRegularFileRefusesWhatIsNoPlainSmallFile) {
    touch(root / "ok", "text");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_directory(root / "dir");
    touch(root / "exact", std::string(kMaxReadSize, 'a'));
    touch(root / "over", std::string(kMaxReadSize + 1, 'a'));

    EXPECT_EQ(ReadRegularFile(root / "ok").value(), "text");
    EXPECT_EQ(ReadRegularFile(root / "exact").value().size(), kMaxReadSize);
    struct Case {
        const char* name;
        std::string suffix;
    };
    for (const Case& c : {Case{"fifo", ": not a regular file"}, Case{"zero", ": not a regular file"},
                          Case{"dir", ": not a regular file"}, Case{"over", ": larger than 1048576 bytes"}}) {
        auto read_back = ReadRegularFile(root / c.name);
        ASSERT_FALSE(read_back) << c.name;
        EXPECT_EQ(read_back.error().message(), "read " + (root / c.name).string() + c.suffix);
    }
    auto missing = ReadRegularFile(root / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrNoSuchFile));
    EXPECT_EQ(missing.error().message(), "open " + (root / "missing").string() + ": No such file or directory");
}

TEST_F(Files, BuildDirectoryAppearsWholeOrNotAtAll) {
    const fs::path final = root / "shop";
    auto built = MakeBuildDir(final);
    ASSERT_TRUE(built);
    EXPECT_TRUE(IsBuildDirName(built->filename().string()));
    EXPECT_EQ(built->parent_path(), root);
    touch(*built / "file", "x");
    ASSERT_TRUE(MoveIntoPlace(*built, final, 0755));
    EXPECT_EQ(read(final / "file"), "x");
    EXPECT_EQ(modeOf(final), 0755 & ~CurrentUmask());

    // Never over something that is there already.
    auto second = MakeBuildDir(final);
    ASSERT_TRUE(second);
    auto moved = MoveIntoPlace(*second, final, 0755);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "rename " + final.string() + ": File exists");
    EXPECT_EQ(read(final / "file"), "x");

    // A build directory of a process that is gone is removed by the next one.
    fs::create_directory(root / ".zun-tmp-old-99999999-abcdef");
    ASSERT_TRUE(MakeBuildDir(root / "other"));
    EXPECT_FALSE(fs::exists(root / ".zun-tmp-old-99999999-abcdef"));
    EXPECT_TRUE(fs::exists(*second)) << "ours is still in use";
}

TEST_F(Files, WriteFileAtomicFailsInMissingDirectory) {
    auto status = WriteFileAtomic(root / "nope" / "file", "x", 0644);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message().find((root / "nope" / "file").string()), std::string::npos);
}

}  // namespace
}  // namespace zun::host
