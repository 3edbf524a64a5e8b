#pragma once

// Password hashes in the format Odoo stores and checks: Passlib's
// pbkdf2_sha512 in modular-crypt form,
//   $pbkdf2-sha512$<rounds>$<salt>$<checksum>
// with salt and checksum in Passlib's adapted base64.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zun::pwhash {

// PBKDF2-HMAC-SHA512 (OpenSSL's libcrypto) lives in the plugin zun-crypto.so
// (pwhash/zun_crypto.h), opened on the first hash from $ZUN_CRYPTO_PLUGIN,
// beside the program or from <libdir>/zun/.
inline constexpr const char* kPluginFile = "zun-crypto.so";
inline constexpr const char* kPluginEnv = "ZUN_CRYPTO_PLUGIN";

inline constexpr int defaultRounds = 210000;
inline constexpr std::size_t saltLength = 16;
inline constexpr std::size_t keyLength = 64;

// Hashes password (its bytes as given). rounds 0 means defaultRounds; an
// empty salt means saltLength fresh random bytes, otherwise the salt's bytes
// are used as they are. Fails with "cannot load the crypto plugin <path>:
// <reason>" when the plugin cannot be opened.
Result<std::string> MakePassword(std::string_view password, int rounds, std::string_view salt);

// n bytes from the system's cryptographically secure random source.
Result<std::string> generateSalt(std::size_t n);

// Standard base64 without "=" padding and with "+" written as ".".
std::string b64Encode(std::string_view bytes);

}  // namespace zun::pwhash
