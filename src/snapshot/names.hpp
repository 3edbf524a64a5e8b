#pragma once

// Snapshot names: what a user may call a snapshot, and the name given when
// the user gives none.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "restore/names.hpp"

namespace zun::snapshot {

// The longest name accepted.
inline constexpr std::size_t kMaxNameLength = 40;

// Accepts a letter or digit followed by up to 39 letters, digits, '.', '_'
// or '-', without "..". A name becomes a directory name and part of a
// manifest, so anything else (a slash, quotes, spaces, control characters)
// is refused with "invalid snapshot name <quoted name>: ...".
Status CheckName(std::string_view name);

// Default names and manifest times are the restore core's.
using restore::TimeName;
using restore::TimeText;

}  // namespace zun::snapshot
