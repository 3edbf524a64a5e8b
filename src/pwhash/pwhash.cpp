#include "pwhash/pwhash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "plugin/loader.hpp"
#include "pwhash/zun_crypto.h"

namespace zun::pwhash {

namespace {

constexpr plugin::Spec kPluginSpec{"crypto", kPluginFile, kPluginEnv, ZUN_CRYPTO_SYMBOL};

// PBKDF2-HMAC-SHA512 of the plugin, opened on the first hash and kept.
Result<zun_crypto_pbkdf2_sha512_fn> pbkdf2() {
    static plugin::Module module(kPluginSpec);
    auto entry = module.Entry();
    if (!entry) return fail(entry.error());
    return reinterpret_cast<zun_crypto_pbkdf2_sha512_fn>(*entry);
}

}  // namespace

Result<std::string> generateSalt(std::size_t n) {
    std::string salt(n, '\0');
    std::size_t filled = 0;
    while (filled < n) {
        // getrandom(2) from the kernel's pool; it blocks only until the pool
        // is first initialised, and returns at most 32 MiB at once.
        const ssize_t got = ::getrandom(salt.data() + filled, n - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            Error cause(std::strerror(errno));
            return fail(wrap(cause, "generating salt: {}", cause));
        }
        filled += static_cast<std::size_t>(got);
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

    auto derive = pbkdf2();
    if (!derive) return fail(derive.error());
    unsigned char key[keyLength];
    char error[ZUN_CRYPTO_TEXT_SIZE] = {};
    if ((*derive)(password.data(), password.size(), reinterpret_cast<const unsigned char*>(saltBytes.data()),
                  saltBytes.size(), static_cast<std::uint32_t>(rounds), key, keyLength, error) != 0) {
        return fail(errorf("deriving key: {}", error));
    }
    const std::string_view keyBytes(reinterpret_cast<const char*>(key), keyLength);
    return "$pbkdf2-sha512$" + std::to_string(rounds) + "$" + b64Encode(saltBytes) + "$" + b64Encode(keyBytes);
}

}  // namespace zun::pwhash
