// zun-crypto.so: PBKDF2-HMAC-SHA512 through OpenSSL's libcrypto behind the
// one entry point of pwhash/zun_crypto.h. Only that function is exported.

#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "pwhash/zun_crypto.h"

namespace {

void setError(char* error, const char* text) {
    std::strncpy(error, text, ZUN_CRYPTO_TEXT_SIZE - 1);
    error[ZUN_CRYPTO_TEXT_SIZE - 1] = '\0';
}

// The text of the oldest queued OpenSSL error, clearing the queue.
void setOpensslError(char* error) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        setError(error, "unknown OpenSSL error");
        return;
    }
    ERR_error_string_n(code, error, ZUN_CRYPTO_TEXT_SIZE);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zun_crypto_pbkdf2_sha512_v1(
    const char* password, size_t password_size, const unsigned char* salt, size_t salt_size, uint32_t rounds,
    unsigned char* key, size_t key_size, char* error) {
    if (password_size > INT_MAX || salt_size > INT_MAX || key_size > INT_MAX || rounds > INT_MAX || rounds == 0) {
        setError(error, "password, salt, key length or rounds out of range");
        return 1;
    }
    if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(password_size), salt, static_cast<int>(salt_size),
                          static_cast<int>(rounds), EVP_sha512(), static_cast<int>(key_size), key) != 1) {
        setOpensslError(error);
        return 1;
    }
    return 0;
}
