#pragma once

// Which Odoo branch a Git checkout is on.

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace zun::odoo {

struct BranchVersion {
    std::string branch;   // "saas-17.2", "17.0" (refs/heads/ removed)
    std::string version;  // "17.2", "17.0"
};

// The version code of a branch name: the second "-"-separated part when
// there are two or more parts ("saas-17.2" -> "17.2"), else the name itself.
std::string VersionOfBranch(const std::string& branch);

// Reads HEAD of the Git work tree at exactly `path` (parent directories are
// not searched) and follows symbolic references to the final one.
// Errors: "open repo <path>: <cause>", "read HEAD in <path>: <cause>".
Result<BranchVersion> GetOdooBranchVersion(const std::filesystem::path& path);

// The object id of the commit HEAD of the work tree at exactly `path` is on.
// Errors as GetOdooBranchVersion's, and "reference '<name>' not found".
Result<std::string> HeadCommit(const std::filesystem::path& path);

}  // namespace zun::odoo
