#pragma once

// Project snapshots: the project's database copied on the database server
// (CREATE DATABASE ... TEMPLATE, a file-level copy) and its data directory
// copied beside it with reflinks or hard links, so that taking and restoring
// take seconds where a dump and restore take minutes.
//
// Layout, inside the project directory (the same file system as the data
// directory, which links and reflinks need):
//
//   .zun/snapshots/<name>/manifest.json   written last: the snapshot is complete
//   .zun/snapshots/<name>/data/           the copy of the data directory
//   .zun/snapshots/.journal.json          the operation under way, for recovery
//
// Every operation holds the project lock (restore/lock.hpp) and first
// finishes or undoes what a killed run left (from the journals of snapshots
// and backups), so a kill at any point leaves the project with either its
// old state or the fully restored one.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "restore/project.hpp"
#include "snapshot/manifest.hpp"

namespace zun::snapshot {

using Project = restore::Project;
using restore::SnapshotsDir;

// The complete snapshots of the project, oldest first. Directories without a
// valid manifest (being taken, or left by a killed run) are not listed. No
// snapshot directory means no snapshots.
Result<std::vector<Manifest>> List(const std::filesystem::path& projectDir);

// Takes snapshot `name` (checked with CheckName) of the project's database
// and data directory. Other sessions on the project's database are ended
// first: the copy needs it alone for a moment, and Odoo reconnects.
Result<Manifest> Take(const Project& project, const std::string& name);

// Puts the project's database and data directory back as snapshot `name`
// holds them. The snapshot stays.
Result<Manifest> Restore(const Project& project, const std::string& name);

// Removes snapshot `name`: its database and its files.
Status Delete(const Project& project, const std::string& name);

}  // namespace zun::snapshot
