// The backups folder: names, the listing, deletes, and the session every
// changing backup command begins with.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "backup/backup.hpp"
#include "backup/session.hpp"
#include "restore/journal.hpp"
#include "restore/names.hpp"
#include "restore/swap.hpp"

namespace zun::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameLength = 60;

// Backups left half-written by killed runs.
void removeTemporaries(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().starts_with(kTempPrefix)) (void)::unlink(entry.path().c_str());
    }
}

}  // namespace

Result<restore::Session> BeginSession(const Project& project) {
    if (auto made = restore::EnsureRealDir(project.dir / ".zun"); !made) return fail(made.error());
    const fs::path dir = BackupsDir(project.dir);
    if (auto made = restore::EnsureRealDir(dir); !made) return fail(made.error());
    auto session = restore::Session::Begin(project);
    if (!session) return fail(session.error());
    removeTemporaries(dir);
    return session;
}

fs::path BackupPath(const fs::path& projectDir, const std::string& name) {
    return BackupsDir(projectDir) / (name + std::string(kSuffix));
}

Status CheckName(std::string_view name) {
    auto refused = [&](std::string_view reason) { return fail(errorf("invalid backup name {:?}: {}", name, reason)); };
    if (name.empty()) return refused("it is empty");
    if (name.size() > kMaxNameLength) return refused(fmt::format("it is longer than {} characters", kMaxNameLength));
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(name.front())) return refused("it must start with a letter or a digit");
    for (char c : name) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return refused("use only letters, digits, '.', '_' and '-'");
    }
    if (name.find("..") != std::string_view::npos) return refused("it must not contain \"..\"");
    return {};
}

Result<std::vector<BackupInfo>> List(const fs::path& projectDir) {
    const fs::path dir = BackupsDir(projectDir);
    std::vector<BackupInfo> found;
    auto entries = restore::FolderEntries(dir);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(kSuffix)) continue;
        const std::string name = file.substr(0, file.size() - kSuffix.size());
        struct stat st;
        if (!CheckName(name) || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({.Name = name,
                         .Path = entry.path(),
                         .Size = static_cast<std::int64_t>(st.st_size),
                         .Time = restore::TimeText(std::chrono::system_clock::from_time_t(st.st_mtime))});
    }
    std::sort(found.begin(), found.end(), [](const BackupInfo& a, const BackupInfo& b) {
        return std::tie(a.Time, a.Name) < std::tie(b.Time, b.Name);
    });
    return found;
}

Status Delete(const fs::path& projectDir, const std::string& name) {
    if (auto valid = CheckName(name); !valid) return fail(valid.error());
    auto lock = restore::LockProject(projectDir);
    if (!lock) return fail(lock.error());
    const fs::path path = BackupPath(projectDir, name);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return fail(errorf("no backup named {}", name));
        return fail(errorf("remove {}: {}", path.string(), errno_text(errno)));
    }
    return {};
}

bool Interrupted(const fs::path& projectDir) {
    struct stat st;
    return ::lstat(restore::JournalPath(BackupsDir(projectDir)).c_str(), &st) == 0;
}

Status Recover(const Project& project) {
    auto session = BeginSession(project);
    if (!session) return fail(session.error());
    return {};
}

}  // namespace zun::backup
