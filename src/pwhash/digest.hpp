#pragma once

// SHA-256 digests of data fed piece by piece (a downloaded archive checked
// against its published checksum), computed by zun-crypto.so, which is
// opened on the first digest.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pwhash/zun_crypto.h"

namespace zun::pwhash {

class Sha256 {
public:
    // A new digest. Fails with "cannot load the crypto plugin <path>: ..."
    // or "cannot initialise SHA-256".
    static Result<Sha256> Begin();

    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&&) = delete;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    Status Update(std::string_view bytes);

    // The digest of everything fed, in lower-case hex. The object is spent
    // afterwards: later calls fail.
    Result<std::string> HexDigest();

private:
    Sha256(const zun_crypto_sha256_ops* ops, void* state) : ops_(ops), state_(state) {}

    const zun_crypto_sha256_ops* ops_;
    void* state_;
};

}  // namespace zun::pwhash
