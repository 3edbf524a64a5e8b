#include "odoo/branch.hpp"

#include <git2.h>

#include <memory>
#include <string_view>

namespace zun::odoo {
namespace {

// libgit2 keeps global state that must be set up before and torn down after use.
class Libgit2 {
public:
    Libgit2() { git_libgit2_init(); }
    ~Libgit2() { git_libgit2_shutdown(); }
    Libgit2(const Libgit2&) = delete;
    Libgit2& operator=(const Libgit2&) = delete;
};

struct RepoFree {
    void operator()(git_repository* repo) const { git_repository_free(repo); }
};
struct RefFree {
    void operator()(git_reference* ref) const { git_reference_free(ref); }
};
using RepoPtr = std::unique_ptr<git_repository, RepoFree>;
using RefPtr = std::unique_ptr<git_reference, RefFree>;

Error lastGitError(int code) {
    const git_error* err = git_error_last();
    if (err != nullptr && err->message != nullptr) return Error(err->message);
    return errorf("libgit2 error {}", code);
}

}  // namespace

std::string VersionOfBranch(const std::string& branch) {
    std::size_t dash = branch.find('-');
    if (dash == std::string::npos) return branch;
    std::size_t next = branch.find('-', dash + 1);
    return branch.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
}

Result<BranchVersion> GetOdooBranchVersion(const std::filesystem::path& path) {
    Libgit2 library;
    const std::string where = path.string();

    git_repository* rawRepo = nullptr;
    if (int rc = git_repository_open_ext(&rawRepo, where.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                         nullptr);
        rc != 0) {
        Error cause = lastGitError(rc);
        return fail(wrap(cause, "open repo {}: {}", where, cause));
    }
    RepoPtr repo(rawRepo);

    git_reference* rawHead = nullptr;
    if (int rc = git_reference_lookup(&rawHead, repo.get(), "HEAD"); rc != 0) {
        Error cause = lastGitError(rc);
        return fail(wrap(cause, "read HEAD in {}: {}", where, cause));
    }
    RefPtr head(rawHead);

    git_reference* rawResolved = nullptr;
    if (int rc = git_reference_resolve(&rawResolved, head.get()); rc != 0) {
        Error cause = lastGitError(rc);
        return fail(wrap(cause, "read HEAD in {}: {}", where, cause));
    }
    RefPtr resolved(rawResolved);

    std::string branch = git_reference_name(resolved.get());
    constexpr std::string_view heads = "refs/heads/";
    if (branch.starts_with(heads)) branch.erase(0, heads.size());
    return BranchVersion{branch, VersionOfBranch(branch)};
}

}  // namespace zun::odoo
