#include "restore/project.hpp"

namespace zun::restore {

namespace fs = std::filesystem;

fs::path DataDir(const fs::path& projectDir) { return projectDir / "data"; }
fs::path SnapshotsDir(const fs::path& projectDir) { return projectDir / ".zun" / "snapshots"; }
fs::path BackupsDir(const fs::path& projectDir) { return projectDir / ".zun" / "backups"; }

}  // namespace zun::restore
