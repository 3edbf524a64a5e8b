#include "odoo/branch.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zun::odoo {
namespace {

namespace fs = std::filesystem;

using zun::test::git;

class BranchVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = zun::test::makeTempDir("odoo_branch_test");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A work tree with one commit whose HEAD is on `branch`.
    fs::path checkout(const std::string& branch) {
        fs::path repo = dir_ / ("repo-" + std::to_string(count_++));
        EXPECT_TRUE(git({"init", "-q", "-b", branch, repo.string()}));
        EXPECT_TRUE(git({"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "start"}));
        return repo;
    }

    fs::path dir_;
    int count_ = 0;
};

TEST_F(BranchVersionTest, ReadsBranchAndVersionOfHead) {
    struct Case {
        std::string branch, version;
    };
    for (const Case& c :
         std::vector<Case>{{"saas-17.4", "17.4"}, {"saas-17.2", "17.2"}, {"17.0", "17.0"}, {"feature-x-y", "x"}}) {
        auto result = GetOdooBranchVersion(checkout(c.branch));
        ASSERT_TRUE(result.has_value()) << c.branch << ": " << result.error().message();
        EXPECT_EQ(result->branch, c.branch);
        EXPECT_EQ(result->version, c.version) << c.branch;
    }
}

TEST_F(BranchVersionTest, ShallowSingleBranchCloneReadsItsBranch) {
    fs::path origin = checkout("master");
    ASSERT_TRUE(git({"-C", origin.string(), "branch", "saas-18.3"}));
    fs::path clone = dir_ / "clone";
    ASSERT_TRUE(
        git({"clone", "-q", "--depth", "1", "--branch", "saas-18.3", "file://" + origin.string(), clone.string()}));
    auto result = GetOdooBranchVersion(clone);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->branch, "saas-18.3");
    EXPECT_EQ(result->version, "18.3");
}

TEST_F(BranchVersionTest, DetachedHeadIsNamedHead) {
    fs::path repo = checkout("17.0");
    ASSERT_TRUE(git({"-C", repo.string(), "checkout", "-q", "--detach"}));
    auto result = GetOdooBranchVersion(repo);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->branch, "HEAD");
    EXPECT_EQ(result->version, "HEAD");
}

TEST_F(BranchVersionTest, NotAWorkTreeFailsToOpen) {
    fs::path plain = dir_ / "plain";
    fs::create_directories(plain);
    auto result = GetOdooBranchVersion(plain);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("open repo " + plain.string() + ": ")) << result.error().message();
    ASSERT_NE(result.error().cause(), nullptr);
}

TEST_F(BranchVersionTest, ParentDirectoriesAreNotSearched) {
    fs::path repo = checkout("17.0");
    fs::path inside = repo / "addons";
    fs::create_directories(inside);
    auto result = GetOdooBranchVersion(inside);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("open repo " + inside.string()));
}

TEST_F(BranchVersionTest, BranchWithoutCommitsCannotBeResolved) {
    fs::path repo = dir_ / "empty";
    ASSERT_TRUE(git({"init", "-q", "-b", "17.0", repo.string()}));
    auto result = GetOdooBranchVersion(repo);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("read HEAD in " + repo.string() + ": "))
        << result.error().message();
}

TEST_F(BranchVersionTest, PackedReferencesAreRead) {
    fs::path repo = checkout("saas-18.2");
    ASSERT_TRUE(git({"-C", repo.string(), "pack-refs", "--all", "--prune"}));
    ASSERT_FALSE(fs::exists(repo / ".git" / "refs" / "heads" / "saas-18.2"));
    auto result = GetOdooBranchVersion(repo);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->branch, "saas-18.2");
    EXPECT_EQ(result->version, "18.2");
}

TEST_F(BranchVersionTest, BranchNamesWithSlashesAreKept) {
    fs::path repo = checkout("17.0");
    ASSERT_TRUE(git({"-C", repo.string(), "checkout", "-q", "-b", "dev/saas-17.3-fix"}));
    auto result = GetOdooBranchVersion(repo);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->branch, "dev/saas-17.3-fix");
    EXPECT_EQ(result->version, "17.3");
}

TEST_F(BranchVersionTest, GitFileOfALinkedWorkTreeIsFollowed) {
    fs::path repo = checkout("17.0");
    fs::path linked = dir_ / "linked";
    ASSERT_TRUE(git({"-C", repo.string(), "worktree", "add", "-q", "-b", "saas-17.1", linked.string()}));
    ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
    auto result = GetOdooBranchVersion(linked);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->branch, "saas-17.1");
    EXPECT_EQ(result->version, "17.1");
    // The main work tree keeps its own HEAD.
    auto main = GetOdooBranchVersion(repo);
    ASSERT_TRUE(main.has_value()) << main.error().message();
    EXPECT_EQ(main->branch, "17.0");
}

// What git itself says HEAD of `repo` is.
std::string revParseHead(const fs::path& repo, const fs::path& scratch) {
    const fs::path out = scratch / "rev-parse.out";
    const std::string command = "git -C '" + repo.string() + "' rev-parse HEAD > '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return "";
    std::ifstream in(out);
    std::string id;
    in >> id;
    return id;
}

TEST_F(BranchVersionTest, HeadCommitIsTheCommitGitNames) {
    fs::path repo = checkout("17.0");
    ASSERT_TRUE(git({"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "second"}));
    fs::path linked = dir_ / "linked-commit";
    ASSERT_TRUE(git({"-C", repo.string(), "worktree", "add", "-q", "--detach", linked.string(), "HEAD~1"}));
    const std::string loose = revParseHead(repo, dir_);
    ASSERT_EQ(loose.size(), 40u);
    EXPECT_EQ(HeadCommit(repo).value_or(""), loose);
    // A detached linked work tree on the first commit.
    const std::string first = revParseHead(linked, dir_);
    ASSERT_NE(first, loose);
    EXPECT_EQ(HeadCommit(linked).value_or(""), first);
    // The branch packed away.
    ASSERT_TRUE(git({"-C", repo.string(), "pack-refs", "--all", "--prune"}));
    EXPECT_EQ(HeadCommit(repo).value_or(""), loose);

    fs::path empty = dir_ / "no-commits";
    ASSERT_TRUE(git({"init", "-q", "-b", "17.0", empty.string()}));
    auto none = HeadCommit(empty);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message().starts_with("read HEAD in " + empty.string())) << none.error().message();
}

TEST_F(BranchVersionTest, SeparateGitDirectoryIsFollowed) {
    fs::path origin = checkout("16.0");
    fs::path clone = dir_ / "separate";
    ASSERT_TRUE(git({"clone", "-q", "--separate-git-dir", (dir_ / "separate.git").string(), "file://" + origin.string(),
                     clone.string()}));
    auto result = GetOdooBranchVersion(clone);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->branch, "16.0");
}

TEST_F(BranchVersionTest, GitFileNotNamingARepositoryFailsToOpen) {
    fs::path tree = dir_ / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / ".git") << "gitdir: ../nowhere\n";
    auto result = GetOdooBranchVersion(tree);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("open repo " + tree.string() + ": ")) << result.error().message();

    std::ofstream(tree / ".git") << "something else\n";
    result = GetOdooBranchVersion(tree);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("open repo " + tree.string() + ": ")) << result.error().message();
}

TEST_F(BranchVersionTest, MissingPathFailsToOpen) {
    auto result = GetOdooBranchVersion(dir_ / "absent");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("open repo " + (dir_ / "absent").string() + ": "));
}

TEST_F(BranchVersionTest, HeadThatIsNeitherReferenceNorObjectFails) {
    fs::path repo = checkout("17.0");
    std::ofstream(repo / ".git" / "HEAD") << "garbage\n";
    auto result = GetOdooBranchVersion(repo);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("read HEAD in " + repo.string() + ": "))
        << result.error().message();
}

TEST_F(BranchVersionTest, HeadPointingOutsideTheReferencesFails) {
    fs::path repo = checkout("17.0");
    std::ofstream(repo / ".git" / "HEAD") << "ref: refs/heads/../../config\n";
    auto result = GetOdooBranchVersion(repo);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("read HEAD in " + repo.string() + ": "))
        << result.error().message();
}

TEST(VersionOfBranch, SecondDashSeparatedPart) {
    EXPECT_EQ(VersionOfBranch("saas-18.1"), "18.1");
    EXPECT_EQ(VersionOfBranch("18.0"), "18.0");
    EXPECT_EQ(VersionOfBranch("a-b-c-d"), "b");
    EXPECT_EQ(VersionOfBranch("trailing-"), "");
}

}  // namespace
}  // namespace zun::odoo
