#pragma once

// manifest.json of a backup zip, as Odoo's database manager writes it:
//
//   {"odoo_dump": "1", "db_name": ..., "version": "17.0", "version_info": [17, 0, 0, "final", 0],
//    "major_version": "17.0", "pg_version": "15.0", "modules": {"base": "17.0.1.3", ...}}

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zun::backup {

struct OdooManifest {
    std::string DBName{};
    std::string Version{};       // "17.0"
    std::string MajorVersion{};  // "17.0"
    std::string PGVersion{};     // "15.0"
    // name -> latest_version of the installed modules; a module without a
    // version has none.
    std::map<std::string, std::optional<std::string>> Modules{};
    bool operator==(const OdooManifest&) const = default;
};

// "15.0" from server_version_num 150004, the way Odoo writes it.
std::string PGVersionText(long long serverVersionNum);

// The JSON text; version_info is derived from Version ("17.0" -> [17, 0, 0, "final", 0]).
std::string EncodeOdooManifest(const OdooManifest& manifest);
// "invalid manifest.json: <reason>" when `text` is not one.
Result<OdooManifest> DecodeOdooManifest(std::string_view text);

}  // namespace zun::backup
