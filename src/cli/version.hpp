#pragma once

// The build version string.

#include <optional>
#include <string>
#include <string_view>

namespace zun::cli {

// What the build recorded about itself.
struct BuildInfo {
    std::string commitTime;     // RFC 3339, e.g. "2024-01-15T10:30:00Z"
    std::string revision;       // full commit hash
    std::string moduleVersion;  // e.g. "v1.2.3" or "1.2.3"
};

// The module version without a leading "v", followed by
// "+<yyyymmddHHMM>-<first 7 of revision>" when both commit fields are present
// (the time in the offset it is written in; an unparsable time counts as
// absent); only the commit part when there is no module version; "unknown"
// when the build recorded nothing at all.
std::string versionString(const std::optional<BuildInfo>& info);

}  // namespace zun::cli
