#include "objstore/sigv4.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "pwhash/digest.hpp"

namespace zun::objstore {
namespace {

constexpr std::size_t kHmacBlock = 64;

Result<std::string> sha256HexOf(std::initializer_list<std::string_view> pieces) {
    auto digest = pwhash::Sha256::Begin();
    if (!digest) return fail(digest.error());
    for (std::string_view piece : pieces) {
        if (auto fed = digest->Update(piece); !fed) return fail(fed.error());
    }
    return digest->HexDigest();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1])));
    }
    return bytes;
}

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return lower;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

struct CanonicalHeaders {
    std::string lines;         // "host:example\nx-amz-date:...\n"
    std::string signed_names;  // "host;x-amz-date"
};

CanonicalHeaders canonicalHeaders(const Pairs& headers) {
    Pairs sorted;
    for (const auto& [name, value] : headers) sorted.emplace_back(lowerCase(name), trimmed(value));
    std::ranges::sort(sorted);
    CanonicalHeaders canonical;
    for (const auto& [name, value] : sorted) {
        canonical.lines += name + ":" + value + "\n";
        if (!canonical.signed_names.empty()) canonical.signed_names += ";";
        canonical.signed_names += name;
    }
    return canonical;
}

}  // namespace

std::string UriEncode(std::string_view text, bool keep_slash) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += '%';
            encoded += kDigits[c >> 4];
            encoded += kDigits[c & 15];
        }
    }
    return encoded;
}

std::string CanonicalQuery(const Pairs& query) {
    Pairs encoded;
    for (const auto& [name, value] : query) encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
    std::ranges::sort(encoded);
    std::string text;
    for (const auto& [name, value] : encoded) {
        if (!text.empty()) text += '&';
        text += name + "=" + value;
    }
    return text;
}

Result<std::string> Sha256Hex(std::string_view bytes) { return sha256HexOf({bytes}); }

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
    std::string block_key(key);
    if (block_key.size() > kHmacBlock) {
        auto hashed = Sha256Hex(block_key);
        if (!hashed) return fail(hashed.error());
        block_key = fromHex(*hashed);
    }
    block_key.resize(kHmacBlock, '\0');
    std::string inner_pad(kHmacBlock, '\0');
    std::string outer_pad(kHmacBlock, '\0');
    for (std::size_t i = 0; i < kHmacBlock; ++i) {
        inner_pad[i] = static_cast<char>(block_key[i] ^ 0x36);
        outer_pad[i] = static_cast<char>(block_key[i] ^ 0x5c);
    }
    auto inner = sha256HexOf({inner_pad, data});
    if (!inner) return fail(inner.error());
    auto outer = sha256HexOf({outer_pad, fromHex(*inner)});
    if (!outer) return fail(outer.error());
    return fromHex(*outer);
}

Result<std::string> Authorization(const Credentials& credentials, const SignedRequest& request,
                                  std::string_view amz_date) {
    const std::string date(amz_date.substr(0, 8));
    const std::string scope = date + "/" + credentials.region + "/s3/aws4_request";
    const CanonicalHeaders headers = canonicalHeaders(request.headers);
    const std::string canonical_request = request.method + "\n" + request.path + "\n" + CanonicalQuery(request.query) +
                                          "\n" + headers.lines + "\n" + headers.signed_names + "\n" +
                                          request.payload_hash;
    auto canonical_hash = Sha256Hex(canonical_request);
    if (!canonical_hash) return fail(canonical_hash.error());
    const std::string string_to_sign =
        "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + *canonical_hash;

    Result<std::string> key = HmacSha256("AWS4" + credentials.secret_key, date);
    for (std::string_view step : {std::string_view(credentials.region), std::string_view("s3"),
                                  std::string_view("aws4_request"), std::string_view(string_to_sign)}) {
        if (!key) break;
        key = HmacSha256(*key, step);
    }
    if (!key) return fail(key.error());
    return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope +
           ", SignedHeaders=" + headers.signed_names + ", Signature=" + toHex(*key);
}

std::string AmzDateNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace zun::objstore
