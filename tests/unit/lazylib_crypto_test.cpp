// OpenSSL's libcrypto reached through the forwarding functions of
// zun_lazylib: mapped only once called, and its answers are the known ones.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

#include "lazylib/lazylib.hpp"
#include "test_support.hpp"

namespace {

using zun::test::isMapped;

// Taken before any test runs.
const bool cryptoMappedAtStart = isMapped("libcrypto");

std::string hex(const unsigned char* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

const std::string kSha256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(LazyCrypto, IsMappedOnlyOnceCalled) {
    EXPECT_FALSE(cryptoMappedAtStart);
    ASSERT_NE(EVP_sha256(), nullptr);
    EXPECT_TRUE(zun::lazylib::cryptoLoaded());
    EXPECT_TRUE(isMapped("libcrypto.so"));
}

TEST(LazyCrypto, DigestsInPiecesAndAtOnce) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(context, "a", 1), 1);
    ASSERT_EQ(EVP_DigestUpdate(context, "bc", 2), 1);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(context, sum, &length), 1);
    EVP_MD_CTX_free(context);
    EXPECT_EQ(hex(sum, length), kSha256OfAbc);

    unsigned char once[SHA256_DIGEST_LENGTH];
    ASSERT_EQ(SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, once), once);
    EXPECT_EQ(hex(once, sizeof once), kSha256OfAbc);
}

TEST(LazyCrypto, Pbkdf2Sha512MatchesKnownKey) {
    // hashlib.pbkdf2_hmac("sha512", b"password", b"salt", 2, 32)
    const unsigned char* salt = reinterpret_cast<const unsigned char*>("salt");
    unsigned char key[32];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("password", 8, salt, 4, 2, EVP_sha512(), sizeof key, key), 1);
    EXPECT_EQ(hex(key, sizeof key), "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c");
}

TEST(LazyCrypto, RandomBytesDiffer) {
    unsigned char first[16] = {}, second[16] = {};
    ASSERT_EQ(RAND_bytes(first, sizeof first), 1);
    ASSERT_EQ(RAND_bytes(second, sizeof second), 1);
    EXPECT_NE(hex(first, sizeof first), hex(second, sizeof second));
}

}  // namespace
