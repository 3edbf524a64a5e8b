#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pwhash/digest.hpp"

namespace zun::pwhash {
namespace {

std::string digestOf(const std::vector<std::string>& pieces) {
    auto digest = Sha256::Begin();
    EXPECT_TRUE(digest) << digest.error().message();
    for (const auto& piece : pieces) EXPECT_TRUE(digest->Update(piece));
    auto hex = digest->HexDigest();
    EXPECT_TRUE(hex) << hex.error().message();
    return hex.value_or("");
}

TEST(Sha256, KnownDigestsWhateverThePieces) {
    const std::string million(1'000'000, 'a');
    struct Case {
        std::vector<std::string> pieces;
        std::string hex;
    } cases[] = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {{million.substr(0, 333'333), million.substr(333'333)},
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(digestOf(c.pieces), c.hex) << c.pieces.size() << " pieces";
}

TEST(Sha256, IsSpentOnceTaken) {
    auto digest = Sha256::Begin();
    ASSERT_TRUE(digest);
    ASSERT_TRUE(digest->HexDigest());
    EXPECT_EQ(digest->Update("more").error().message(), "SHA-256 digest already taken");
    EXPECT_EQ(digest->HexDigest().error().message(), "SHA-256 digest already taken");
}

}  // namespace
}  // namespace zun::pwhash
