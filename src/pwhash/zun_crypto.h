/* The one entry point of the crypto plugin zun-crypto.so.
 *
 * PBKDF2-HMAC-SHA512 comes from OpenSSL's libcrypto, which is linked into the
 * plugin only; zun opens it on the first password hash (pwhash/pwhash.cpp),
 * so commands that hash nothing never map libcrypto.
 *
 * The plugin exports one C function, ZUN_CRYPTO_SYMBOL; its version is part
 * of its name. A changed signature gets a new name.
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

#ifdef __cplusplus
}
#endif

#endif /* ZUN_CRYPTO_H */
