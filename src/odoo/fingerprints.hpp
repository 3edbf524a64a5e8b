#pragma once

// The project's own add-ons (the folders of <project>/addons that hold a
// __manifest__.py) and what `update --changed` knows about them: a content
// fingerprint per add-on, recorded in <project>/.zun/addons.json after each
// successful install or update through zun.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zun::odoo {

// Add-on name to fingerprint.
using Fingerprints = std::map<std::string, std::string>;

// A SHA-256 over the add-on's file names and contents, sorted by path, links
// by their target text. What Odoo never reads is left out, so that running
// the add-on or editing beside it changes nothing: __pycache__ folders,
// compiled *.pyc and *.pyo files, hidden entries (.git, editor swap files)
// and editor backups ending in "~".
Result<std::string> AddonFingerprint(const std::filesystem::path& addonDir);

// The fingerprints of every add-on directly inside `dir` (none when it is missing).
Result<Fingerprints> CurrentFingerprints(const std::filesystem::path& dir);

// The record kept in `file`; a missing file records nothing. A file that is
// not the record's JSON object of strings is an error naming it.
Result<Fingerprints> LoadFingerprints(const std::filesystem::path& file);

// Sets the entries of `updated` in the record of `file` (others stay) and
// replaces the file atomically; `project` is the directory it must lie in.
Status RecordFingerprints(const std::filesystem::path& project, const std::filesystem::path& file,
                          const Fingerprints& updated);

// The add-ons of `current` whose fingerprint differs from `recorded`, or that
// have none there, sorted.
std::vector<std::string> ChangedAddons(const Fingerprints& current, const Fingerprints& recorded);

// The record's place inside a project.
std::filesystem::path FingerprintFile(const std::filesystem::path& project);

}  // namespace zun::odoo
