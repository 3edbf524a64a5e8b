#pragma once

// AWS Signature Version 4 for S3-compatible stores: the canonical request,
// the string to sign and the Authorization header, with SHA-256 from the
// crypto plugin. The secret key enters only the HMAC chain; no text built
// here carries it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zun::objstore {

struct Credentials {
    std::string access_key;
    std::string secret_key;
    std::string region;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SignedRequest {
    std::string method;        // "GET", "PUT" ...
    std::string path;          // already encoded: "/bucket/project/name.zip"
    Pairs query;               // names and values as they are, encoded here
    Pairs headers;             // every header that is signed, host and x-amz-date among them
    std::string payload_hash;  // hex SHA-256 of the body (the x-amz-content-sha256 value)
};

// Percent-encodes all but the unreserved characters (A-Z a-z 0-9 - _ . ~);
// '/' is kept when `keep_slash` (object keys in paths).
std::string UriEncode(std::string_view text, bool keep_slash);

// The encoded query, pairs sorted by name then value: "a=1&b=&c=x%2Fy".
std::string CanonicalQuery(const Pairs& query);

// Lower-case hex SHA-256 of `bytes`.
Result<std::string> Sha256Hex(std::string_view bytes);

// The raw 32-byte HMAC-SHA256 of `data` under `key`.
Result<std::string> HmacSha256(std::string_view key, std::string_view data);

// The Authorization header's value for `request` made at `amz_date`
// ("20130524T000000Z", the x-amz-date header's value).
Result<std::string> Authorization(const Credentials& credentials, const SignedRequest& request,
                                  std::string_view amz_date);

// The x-amz-date value of the current time.
std::string AmzDateNow();

}  // namespace zun::objstore
