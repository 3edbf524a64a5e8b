// zun-crypto.so: PBKDF2-HMAC-SHA512 and SHA-256 through OpenSSL's libcrypto
// behind the entry points of pwhash/zun_crypto.h. Only those are exported.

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

void* sha256Begin() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return nullptr;
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return nullptr;
    }
    return context;
}

int sha256Update(void* state, const void* data, size_t size) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), data, size) == 1 ? 0 : 1;
}

int sha256Finish(void* state, unsigned char* digest) {
    auto* context = static_cast<EVP_MD_CTX*>(state);
    unsigned int length = 0;
    const bool done = EVP_DigestFinal_ex(context, digest, &length) == 1 && length == 32;
    EVP_MD_CTX_free(context);
    return done ? 0 : 1;
}

void sha256Abandon(void* state) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state)); }

constexpr zun_crypto_sha256_ops kSha256Ops{sha256Begin, sha256Update, sha256Finish, sha256Abandon};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zun_crypto_sha256_ops* zun_crypto_sha256_ops_v1() {
    return &kSha256Ops;
}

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
