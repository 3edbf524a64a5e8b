#include "pwhash/pwhash.hpp"

#include <climits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zun::pwhash {

namespace {

// The text of the oldest queued OpenSSL error, clearing the queue.
std::string opensslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

Result<std::string> generateSalt(std::size_t n) {
    std::string salt(n, '\0');
    if (n > INT_MAX || RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(n)) != 1) {
        Error cause(n > INT_MAX ? std::string("salt length too large") : opensslError());
        return fail(wrap(cause, "generating salt: {}", cause));
    }
    return salt;
}

std::string b64Encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto byte = [&bytes](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(alphabet[n >> 18 & 63]);
        out.push_back(alphabet[n >> 12 & 63]);
        out.push_back(alphabet[n >> 6 & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned n = byte(i) << 16;
        out.push_back(alphabet[n >> 18 & 63]);
        out.push_back(alphabet[n >> 12 & 63]);
    } else if (rest == 2) {
        const unsigned n = byte(i) << 16 | byte(i + 1) << 8;
        out.push_back(alphabet[n >> 18 & 63]);
        out.push_back(alphabet[n >> 12 & 63]);
        out.push_back(alphabet[n >> 6 & 63]);
    }
    return out;
}

Result<std::string> MakePassword(std::string_view password, int rounds, std::string_view salt) {
    if (password.empty()) return fail(Error("password cannot be empty"));
    // A negative count would yield a hash that no verifier accepts.
    if (rounds < 0) return fail(errorf("invalid rounds: {}", rounds));
    if (rounds == 0) rounds = defaultRounds;
    if (password.size() > INT_MAX || salt.size() > INT_MAX) return fail(Error("password or salt too long"));

    std::string saltBytes;
    if (salt.empty()) {
        auto fresh = generateSalt(saltLength);
        if (!fresh) return fail(fresh.error());
        saltBytes = std::move(*fresh);
    } else {
        saltBytes = salt;
    }

    unsigned char key[keyLength];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(saltBytes.data()), static_cast<int>(saltBytes.size()),
                          rounds, EVP_sha512(), static_cast<int>(keyLength), key) != 1) {
        return fail(errorf("deriving key: {}", opensslError()));
    }
    const std::string_view keyBytes(reinterpret_cast<const char*>(key), keyLength);
    return "$pbkdf2-sha512$" + std::to_string(rounds) + "$" + b64Encode(saltBytes) + "$" + b64Encode(keyBytes);
}

}  // namespace zun::pwhash
