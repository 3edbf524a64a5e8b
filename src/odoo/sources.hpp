#pragma once

// The Odoo source checkouts. Each repository (odoo, enterprise, ...) has one
// bare object store, <repos>/.store/<repo>.git, and each version's checkout
// <repos>/<code>/<repo> is a worktree of it on a shallow fetch of the
// version's branch, so versions share the objects they have in common and a
// second version fetches only what the store lacks. Checkouts made as plain
// clones before the stores existed are left as they are.
//
// A checkout is built beside its final place and renamed in, so it is whole
// or absent; whatever a killed run leaves in a store (git's lock files, a
// worktree registered for a build directory) is cleared by the next run.
// git runs without a shell; its progress goes to standard error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zun::odoo {

// The folder of the stores. ".store" is no branch code, so version discovery
// never lists it.
std::filesystem::path StoreRoot(const std::filesystem::path& repoDir);
std::filesystem::path StorePath(const std::filesystem::path& repoDir, std::string_view repo);

// One repository of a version: where it comes from and which branch.
struct Source {
    std::string repo;    // "odoo", "enterprise", "design-themes", "industry"
    std::string branch;  // "17.0", "saas-17.2"
    std::string url;     // the clone address
};

// What a fetch added to a store: the objects and the bytes of the packs
// received (zero when the store had everything already).
struct Transfer {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
};

// Fetches `source.branch` into the repository's store (made when missing)
// and adds the worktree <repoDir>/<code>/<repo>, whose directory must not
// exist. The version directory must exist. Errors name the step and git's
// own words: "fetch <branch> into <store>: ...", "add worktree <path>: ...".
Result<Transfer> AddCheckout(const std::filesystem::path& repoDir, const std::string& code, const Source& source);

// Removes <repoDir>/<code> (moved out of sight first, so no half version is
// ever listed), then drops the version's branches from the stores of
// `sources` and the objects that no remaining version needs; a store left
// without branches is removed.
Status PruneVersion(const std::filesystem::path& repoDir, const std::string& code, const std::vector<Source>& sources);

// Whether `checkout` is a worktree of one of the stores under `repoDir`
// (its .git file names a directory inside the stores' real path).
bool IsWorktreeOfStore(const std::filesystem::path& repoDir, const std::filesystem::path& checkout);

// The repositories of version `code` in catalogue order whose checkout is
// absent (no `.git` entry in <repoDir>/<code>/<repo>).
std::vector<std::string> MissingCheckouts(const std::filesystem::path& repoDir, std::string_view code);

// The repositories of version `code` a project of `edition` mounts and runs
// from: all of them for "enterprise", the others without enterprise and
// industry (whose add-ons only enterprise projects load).
std::vector<std::string> NeededRepos(std::string_view code, std::string_view edition);

// The repositories of NeededRepos(code, edition) whose checkout directory
// is absent: what a project of `edition` on version `code` lacks to run.
std::vector<std::string> LackingCheckouts(const std::filesystem::path& repoDir, std::string_view code,
                                          std::string_view edition);

// Whether a clone may leave `repo` out: every repository but odoo itself.
bool CanSkip(std::string_view repo);

}  // namespace zun::odoo
