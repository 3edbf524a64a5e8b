#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pwhash/pwhash.hpp"
#include "test_support.hpp"

namespace {

using zun::pwhash::b64Encode;
using zun::pwhash::generateSalt;
using zun::pwhash::MakePassword;

// Taken before any test runs.
const bool cryptoMappedAtStart = zun::test::isMapped("libcrypto");

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Runs a passlib script under /usr/bin/python3 with input on standard input
// and returns its standard output.
std::string runPython(const std::string& script, const std::string& input) {
    const auto run = zun::test::runPython(script, input);
    EXPECT_TRUE(run.started) << "cannot start python3";
    EXPECT_TRUE(run.succeeded) << "python3 failed; is python3-passlib installed?";
    return run.output;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Each input line: password hex, salt hex, rounds. Output: passlib's hash.
const char* passlibHash = R"(
import sys
from passlib.hash import pbkdf2_sha512
for line in sys.stdin:
    pw, salt, rounds = line.split()
    print(pbkdf2_sha512.using(rounds=int(rounds), salt=bytes.fromhex(salt)).hash(bytes.fromhex(pw)))
)";

// Each input line: password hex, hash. Output: True or False.
const char* passlibVerify = R"(
import sys
from passlib.hash import pbkdf2_sha512
for line in sys.stdin:
    pw, h = line.split()
    print(pbkdf2_sha512.verify(bytes.fromhex(pw), h))
)";

struct HashCase {
    std::string password;
    std::string salt;
    int rounds;
};

TEST(MakePassword, MatchesPasslibForFixedSaltAndRounds) {
    const std::vector<HashCase> cases{
        {"secret", "saltsaltsaltsalt", 1000},
        {"pässwörd ✓", std::string("\x00\x01\xfb\xff\xbf\x80\x7f salt\xfe", 14), 1},
        {"admin", "x", 210000},
        {std::string(1000, 'p'), std::string(64, '\xfb'), 10},
        {"with space and $dollar", "\xfb\xef\xbe\x3e\x3f", 2},
    };
    std::string input;
    for (const auto& c : cases) input += hex(c.password) + " " + hex(c.salt) + " " + std::to_string(c.rounds) + "\n";
    const auto expected = lines(runPython(passlibHash, input));
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto hash = MakePassword(cases[i].password, cases[i].rounds, cases[i].salt);
        ASSERT_TRUE(hash.has_value()) << hash.error().message();
        EXPECT_EQ(*hash, expected[i]) << "case " << i;
    }
}

// A fixed answer that needs no Python: PBKDF2-HMAC-SHA512 of "password" with
// the salt "salt" and 2 rounds (the first 32 key bytes are
// e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c).
TEST(MakePassword, KnownAnswer) {
    auto hash = MakePassword("password", 2, "salt");
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_EQ(*hash,
              "$pbkdf2-sha512$2$c2FsdA$4dnBaqaBcIpF9cfE4hXOtm4BGi6fAEBxPxiu/"
              "bhm1Tz3bKsoaKObn3hA7c5P71qCvmczXHemBo4EESdU8nzPTg");
}

TEST(MakePassword, FreshHashesDifferAndVerifyWithPasslib) {
    auto first = MakePassword("correct horse", 0, "");
    auto second = MakePassword("correct horse", 0, "");
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second);
    for (const std::string& h : {*first, *second}) {
        EXPECT_EQ(h.rfind("$pbkdf2-sha512$210000$", 0), 0u) << h;
        EXPECT_EQ(h.size(), 131u) << h;
        EXPECT_EQ(h.find_first_of("+="), std::string::npos) << h;
    }
    const std::string input = hex("correct horse") + " " + *first + "\n" + hex("correct horse") + " " + *second + "\n" +
                              hex("wrong horse") + " " + *first + "\n";
    EXPECT_EQ(lines(runPython(passlibVerify, input)), (std::vector<std::string>{"True", "True", "False"}));
}

TEST(MakePassword, LibcryptoIsMappedOnlyOnceAHashIsMade) {
    EXPECT_FALSE(cryptoMappedAtStart);
    ASSERT_TRUE(MakePassword("secret", 1, "salt").has_value());
    EXPECT_TRUE(zun::test::isMapped("zun-crypto.so"));
    EXPECT_TRUE(zun::test::isMapped("libcrypto"));
}

TEST(GenerateSalt, FillsEveryByteAndDiffers) {
    // getrandom(2) hands out at most 32 MiB per call: a larger salt takes
    // several, and each must land after the one before.
    const std::size_t sizes[] = {0, 1, zun::pwhash::saltLength, (40u << 20) + 3};
    for (std::size_t size : sizes) {
        auto first = generateSalt(size);
        auto second = generateSalt(size);
        ASSERT_TRUE(first.has_value() && second.has_value()) << size;
        ASSERT_EQ(first->size(), size);
        ASSERT_EQ(second->size(), size);
        if (size == 0) continue;
        EXPECT_NE(*first, *second) << size;
        if (size > 4096) {
            // The last page was written, not left as the zeros it started as.
            EXPECT_NE(first->substr(size - 4096), std::string(4096, '\0'));
        }
    }
}

TEST(MakePassword, RefusesAnEmptyPassword) {
    auto hash = MakePassword("", 0, "");
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error().message(), "password cannot be empty");
}

TEST(MakePassword, RefusesNegativeRounds) { EXPECT_FALSE(MakePassword("secret", -1, "salt").has_value()); }

TEST(MakePassword, ZeroRoundsMeansTheDefault) {
    auto implicit = MakePassword("secret", 0, "fixed salt");
    auto explicit_ = MakePassword("secret", 210000, "fixed salt");
    ASSERT_TRUE(implicit.has_value() && explicit_.has_value());
    EXPECT_EQ(*implicit, *explicit_);
}

TEST(B64Encode, WritesPlusAsDotAndKeepsSlash) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"\xfb\xff\xbf", "././"},
        {"\xfb\xef\xbe", "...."},
        {"\xff\xff\xff", "////"},
        {"\xf8", ".A"},
        {"\x03\xef\xff", "A.//"},
    };
    for (const Case& c : cases) EXPECT_EQ(b64Encode(c.bytes), c.text) << hex(c.bytes);
}

}  // namespace
