#pragma once

// JSON output in the program's format: two-space indentation and the HTML-safe
// escapes of <, > and & (\u003c, \u003e, \u0026).

#include <string>

#include <nlohmann/json.hpp>

#include "config/zunconf.hpp"

namespace zun::config {

// `value` as indented JSON. Invalid UTF-8 in strings becomes U+FFFD. If the
// value cannot be encoded, prints "Error marshaling to JSON: <cause>" on
// standard output and returns "".
std::string Prettyprint(const nlohmann::ordered_json& value);

// `value` as indented JSON written the way the program prints data: two-space
// indentation, object members in ascending byte order of their names,
// numbers in their shortest form (a double with an integral value below 1e21
// has no fraction), the HTML-safe escapes of <, > and &, U+2028 and U+2029
// escaped, invalid UTF-8 replaced by U+FFFD. No trailing newline. Fails only
// for a number that is not finite.
Result<std::string> EncodeIndented(const nlohmann::json& value);

// The configuration with the section and field keys of zun.yaml, in record
// order. database.password, database.pg_password, backup.access_key and
// backup.secret_key show as "********" when set and "" when empty.
nlohmann::ordered_json ZunConfJSON(const ZunConf& conf);

// The same with every value as stored (no masking).
nlohmann::ordered_json ZunConfJSONUnmasked(const ZunConf& conf);

}  // namespace zun::config
