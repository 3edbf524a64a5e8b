// The OpenSSL libcrypto functions zun calls (SHA-256 of downloads, PBKDF2 of
// passwords, random salts), each forwarding to libcrypto opened on the first
// call: mapped at start-up it costs every command some 1.5 MiB of memory and
// a good part of a millisecond. When it cannot be loaded every call fails the
// way OpenSSL reports failure, and the queued error reads
// "cannot load libcrypto.so.N: <reason>".

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "lazylib/lazylib.hpp"
#include "lazylib/shared_library.hpp"

namespace zun::lazylib {
namespace {

struct CryptoApi {
    decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
    decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
    decltype(&::EVP_DigestInit_ex) digest_init_ex = nullptr;
    decltype(&::EVP_DigestUpdate) digest_update = nullptr;
    decltype(&::EVP_DigestFinal_ex) digest_final_ex = nullptr;
    decltype(&::EVP_sha256) sha256 = nullptr;
    decltype(&::EVP_sha512) sha512 = nullptr;
    decltype(&::SHA256) sha256_once = nullptr;
    decltype(&::PKCS5_PBKDF2_HMAC) pbkdf2_hmac = nullptr;
    decltype(&::RAND_bytes) rand_bytes = nullptr;
    decltype(&::ERR_get_error) err_get_error = nullptr;
    decltype(&::ERR_clear_error) err_clear_error = nullptr;
    decltype(&::ERR_error_string_n) err_error_string_n = nullptr;
};

struct Crypto {
    bool loaded = false;
    std::string error;  // why it is not loaded
    CryptoApi api;
};

Crypto load() {
    Crypto crypto;
    static SharedLibrary library;
    CryptoApi& api = crypto.api;
    bool ok = library.open(cryptoLibraryName()) &&  //
              library.bind(api.md_ctx_new, "EVP_MD_CTX_new") && library.bind(api.md_ctx_free, "EVP_MD_CTX_free") &&
              library.bind(api.digest_init_ex, "EVP_DigestInit_ex") &&
              library.bind(api.digest_update, "EVP_DigestUpdate") &&
              library.bind(api.digest_final_ex, "EVP_DigestFinal_ex") && library.bind(api.sha256, "EVP_sha256") &&
              library.bind(api.sha512, "EVP_sha512") && library.bind(api.sha256_once, "SHA256") && library.bind(api.pbkdf2_hmac, "PKCS5_PBKDF2_HMAC") &&
              library.bind(api.rand_bytes, "RAND_bytes") && library.bind(api.err_get_error, "ERR_get_error") &&
              library.bind(api.err_clear_error, "ERR_clear_error") &&
              library.bind(api.err_error_string_n, "ERR_error_string_n");
    crypto.loaded = ok;
    if (!ok) crypto.error = library.error();
    return crypto;
}

const Crypto& crypto() {
    static const Crypto instance = load();
    return instance;
}

// The real functions, or null when libcrypto cannot be loaded.
const CryptoApi* real() { return crypto().loaded ? &crypto().api : nullptr; }

// The error code handed out while libcrypto is missing; its text is the
// reason the library could not be loaded.
constexpr unsigned long kMissingLibrary = 1;

}  // namespace

bool cryptoLoaded() { return crypto().loaded; }

}  // namespace zun::lazylib

using zun::lazylib::real;

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new() { return real() != nullptr ? real()->md_ctx_new() : nullptr; }

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
    if (real() != nullptr) real()->md_ctx_free(context);
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
    return real() != nullptr ? real()->digest_init_ex(context, type, engine) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count) {
    return real() != nullptr ? real()->digest_update(context, data, count) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
    return real() != nullptr ? real()->digest_final_ex(context, digest, size) : 0;
}

const EVP_MD* EVP_sha256() { return real() != nullptr ? real()->sha256() : nullptr; }

const EVP_MD* EVP_sha512() { return real() != nullptr ? real()->sha512() : nullptr; }

unsigned char* SHA256(const unsigned char* data, size_t count, unsigned char* digest) {
    return real() != nullptr ? real()->sha256_once(data, count, digest) : nullptr;
}

int PKCS5_PBKDF2_HMAC(const char* password, int password_length, const unsigned char* salt, int salt_length,
                      int rounds, const EVP_MD* digest, int key_length, unsigned char* key) {
    if (real() == nullptr) return 0;
    return real()->pbkdf2_hmac(password, password_length, salt, salt_length, rounds, digest, key_length, key);
}

int RAND_bytes(unsigned char* buffer, int count) { return real() != nullptr ? real()->rand_bytes(buffer, count) : 0; }

unsigned long ERR_get_error() {
    return real() != nullptr ? real()->err_get_error() : zun::lazylib::kMissingLibrary;
}

void ERR_clear_error() {
    if (real() != nullptr) real()->err_clear_error();
}

void ERR_error_string_n(unsigned long code, char* buffer, size_t size) {
    if (real() != nullptr) {
        real()->err_error_string_n(code, buffer, size);
    } else if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, size, "%s", zun::lazylib::crypto().error.c_str());
    }
}

}  // extern "C"
