#pragma once

// Snapshot names: what a user may call a snapshot, and the name given when
// the user gives none.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zun::snapshot {

// The longest name accepted.
inline constexpr std::size_t kMaxNameLength = 40;

// Accepts a letter or digit followed by up to 39 letters, digits, '.', '_'
// or '-', without "..". A name becomes a directory name and part of a
// manifest, so anything else (a slash, quotes, spaces, control characters)
// is refused with "invalid snapshot name <quoted name>: ...".
Status CheckName(std::string_view name);

// The name of a snapshot taken at `when` without a name: its UTC time as
// 2026-12-16T16-05-12 (no colons, which some file systems and shells mind).
std::string TimeName(std::chrono::system_clock::time_point when);

// `when` in UTC as 2026-12-16T16:05:12Z, the time written in a manifest.
std::string TimeText(std::chrono::system_clock::time_point when);

}  // namespace zun::snapshot
