#pragma once

// Names the restore machinery makes: databases that never meet another, and
// times as they appear in manifests, listings and default names.

#include <chrono>
#include <string>
#include <string_view>

namespace zun::restore {

// A database name made of the letters, digits and underscores of `base`
// (at most 24), `tag` and 12 random hex digits: "shop_local_snap_1f0c...".
// Always under PostgreSQL's 63-byte limit and unique enough to never meet
// another.
std::string UniqueDatabaseName(const std::string& base, const std::string& tag);

// Whether `name` is of the form UniqueDatabaseName(base, tag) gives.
bool IsUniqueDatabaseName(std::string_view name, const std::string& base, std::string_view tag);

// `when` in UTC as 2026-12-16T16-05-12 (no colons, which some file systems
// and shells mind): the name of a snapshot or backup taken without one.
std::string TimeName(std::chrono::system_clock::time_point when);

// `when` in UTC as 2026-12-16T16:05:12Z, the time written in a manifest.
std::string TimeText(std::chrono::system_clock::time_point when);

}  // namespace zun::restore
