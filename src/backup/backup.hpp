#pragma once

// Project backups in the zip format of Odoo's database manager (dump.sql,
// filestore/..., manifest.json), kept one file per backup:
//
//   <project>/.zun/backups/<name>.zip    a finished backup
//   <project>/.zun/backups/.tmp-*        a backup being written (removed when left by a killed run)
//   <project>/.zun/backups/.journal.json a restore under way, for recovery
//
// A restore loads into a new database under a temporary name and builds the
// new filestore beside the old one; then both database renames run in one
// transaction and the filestore directories are exchanged in one rename. A
// journal written before the first change lets the next snapshot or backup
// command (all of them hold the one project lock of restore/lock.hpp) finish
// a restore whose copies were complete, or undo one that was not, so a kill
// at any point leaves the old state or the restored one.
//
// The programs that dump and load a database run inside the database server's
// container; the caller hands them in as functions over file descriptors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/manifest.hpp"
#include "backup/neutralize.hpp"
#include "common/error.hpp"
#include "restore/project.hpp"

namespace zun::backup {

using Project = restore::Project;
using restore::BackupsDir;

// <projectDir>/.zun/backups/<name>.zip
std::filesystem::path BackupPath(const std::filesystem::path& projectDir, const std::string& name);

// Letters, digits, '.', '_' and '-', starting with a letter or digit, at
// most 60 characters, no "..": "invalid backup name <quoted>: <reason>".
Status CheckName(std::string_view name);

struct BackupInfo {
    std::string Name;
    std::filesystem::path Path;
    std::int64_t Size = 0;  // bytes of the zip
    std::string Time;       // UTC modification time, 2026-12-16T16:05:12Z
};

// The finished backups, oldest first.
Result<std::vector<BackupInfo>> List(const std::filesystem::path& projectDir);

// What a long operation reports as it goes: a stage ("database",
// "filestore") and the bytes done in it.
using Progress = std::function<void(std::string_view stage, std::uint64_t bytes)>;

// A line worth telling the user that does not stop the operation.
using Note = std::function<void(std::string_view)>;

// Writes a plain SQL dump without owners of `database` to `out`; returns
// when the dump has ended. The caller closes `out` afterwards.
using DumpFunction = std::function<Status(const std::string& database, int out)>;

enum class DumpFormat { Sql, Custom };

// Loads a dump of `format` read from `in` into the existing, empty
// `database`; returns when the loader has ended.
using LoadFunction = std::function<Status(const std::string& database, DumpFormat format, int in)>;

// Takes backup `name` of the project and returns the path of the finished
// zip (BackupPath). An existing backup of that name is refused.
// A filestore file that vanishes meanwhile is left out and named to `note`.
Result<std::filesystem::path> Take(const Project& project, const std::string& name, const DumpFunction& dump,
                                   const Progress& progress = {}, const Note& note = {});

struct RestoreSource {
    // A backup zip, a custom-format pg_dump archive, or a plain SQL dump.
    std::filesystem::path file;
    // The filestore for a dump without files (its files become the project
    // database's filestore). Without it the project's filestore is kept as
    // it is, unless emptyFilestore asks for an empty one. A zip brings its
    // own filestore and takes neither.
    std::optional<std::filesystem::path> filestore{};
    bool emptyFilestore = false;
};

// What `file` holds, from its first bytes: "zip", "custom dump" or "sql dump".
Result<std::string> SourceKind(const std::filesystem::path& file);

struct RestoreResult {
    std::string kind{};                         // "zip", "custom dump" or "sql dump"
    std::optional<OdooManifest> manifest{};     // a zip's manifest.json
    std::int64_t files = 0;                     // filestore files restored (or kept)
    bool filestoreKept = false;                 // a dump without files: the project's own stayed
    std::vector<NeutralizeStep> neutralized{};  // empty unless asked
};

// Replaces the project's database and filestore with the ones of `source`.
Result<RestoreResult> Restore(const Project& project, const RestoreSource& source, const LoadFunction& load,
                              bool neutralize, const Progress& progress = {});

// Removes backup `name`.
Status Delete(const std::filesystem::path& projectDir, const std::string& name);

// Whether a killed restore left its journal.
bool Interrupted(const std::filesystem::path& projectDir);

// Finishes or undoes a restore that a killed run left; nothing to do is fine.
Status Recover(const Project& project);

}  // namespace zun::backup
