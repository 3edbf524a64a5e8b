#pragma once

// The manifest of a snapshot: what it holds and when it was taken. It is the
// last file written into a snapshot, so a snapshot without one is not
// complete and is never listed or restored.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zun::snapshot {

inline constexpr std::string_view kManifestFile = "manifest.json";

struct Manifest {
    std::string Name;
    std::string Time;               // UTC, 2026-12-16T16:05:12Z
    std::string Database;           // the copy on the database server
    std::string SourceDatabase;     // the project database it was copied from
    std::int64_t DatabaseSize = 0;  // bytes
    std::int64_t FileCount = 0;     // regular files of the data directory
    std::string OdooVersion;
    bool operator==(const Manifest&) const = default;
};

// JSON text of `manifest`, two-space indented.
std::string EncodeManifest(const Manifest& manifest);
// The manifest in `text`; "invalid manifest: <reason>" when it is not one.
Result<Manifest> DecodeManifest(std::string_view text);

// Writes <dir>/manifest.json atomically.
Status WriteManifest(const std::filesystem::path& dir, const Manifest& manifest);
// Reads <dir>/manifest.json; errors name the file.
Result<Manifest> ReadManifest(const std::filesystem::path& dir);

}  // namespace zun::snapshot
