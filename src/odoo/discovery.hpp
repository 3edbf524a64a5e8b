#pragma once

// Finding branch checkouts and projects on disk. Nothing is recorded
// anywhere else: the directories are the truth, read again on every call.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zun::odoo {

// Names of the directories directly under `repoDir` that are branch codes of
// the catalogue, newest first ("19.0", "18.4", ... "15.0"). Files and
// symbolic links never count. Error: "open <dir>: <reason>".
Result<std::vector<std::string>> ListBranchCodes(const std::filesystem::path& repoDir);

// Names of the directories directly under `projectDir`, ascending, without
// the reserved names "backups", "odoo" and "enterprise". Files and symbolic
// links never count. Error: "open <dir>: <reason>".
Result<std::vector<std::string>> ListProjects(const std::filesystem::path& projectDir);

}  // namespace zun::odoo
