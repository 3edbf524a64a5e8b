/* The entry points of the crypto plugin zun-crypto.so.
 *
 * PBKDF2-HMAC-SHA512 and SHA-256 come from OpenSSL's libcrypto, which is
 * linked into the plugin only; zun opens it on the first password hash or
 * digest (pwhash/pwhash.cpp, pwhash/digest.cpp), so commands that hash
 * nothing never map libcrypto.
 *
 * The plugin exports two C functions, ZUN_CRYPTO_SYMBOL and
 * ZUN_CRYPTO_SHA256_SYMBOL; the version is part of each name. A changed
 * signature gets a new name.
 */
#ifndef ZUN_CRYPTO_H
#define ZUN_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUN_CRYPTO_SYMBOL "zun_crypto_pbkdf2_sha512_v1"
#define ZUN_CRYPTO_TEXT_SIZE 256

/* Derives key_size bytes into key from password and salt with `rounds`
 * iterations (at least 1) of HMAC-SHA512. Returns 0 on success; otherwise
 * error (ZUN_CRYPTO_TEXT_SIZE bytes) holds what went wrong. */
typedef int (*zun_crypto_pbkdf2_sha512_fn)(const char* password, size_t password_size, const unsigned char* salt,
                                           size_t salt_size, uint32_t rounds, unsigned char* key, size_t key_size,
                                           char* error);

/* A SHA-256 digest fed piece by piece. begin returns a new state (NULL when
 * out of memory); update adds bytes; finish writes the 32-byte digest and
 * frees the state, also when it fails; abandon frees a state without a
 * digest. update and finish return 0 on success. */
struct zun_crypto_sha256_ops {
    void* (*begin)(void);
    int (*update)(void* state, const void* data, size_t size);
    int (*finish)(void* state, unsigned char* digest);
    void (*abandon)(void* state);
};

#define ZUN_CRYPTO_SHA256_SYMBOL "zun_crypto_sha256_ops_v1"
typedef const struct zun_crypto_sha256_ops* (*zun_crypto_sha256_ops_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* ZUN_CRYPTO_H */
