#include "pwhash/digest.hpp"

#include <utility>

#include "plugin/loader.hpp"
#include "pwhash/pwhash.hpp"

namespace zun::pwhash {

namespace {

constexpr plugin::Spec kDigestSpec{"crypto", kPluginFile, kPluginEnv, ZUN_CRYPTO_SHA256_SYMBOL};

Result<const zun_crypto_sha256_ops*> sha256Ops() {
    static plugin::Module module(kDigestSpec);
    auto entry = module.Entry();
    if (!entry) return fail(entry.error());
    return reinterpret_cast<zun_crypto_sha256_ops_fn>(*entry)();
}

}  // namespace

Result<Sha256> Sha256::Begin() {
    auto ops = sha256Ops();
    if (!ops) return fail(ops.error());
    void* state = (*ops)->begin();
    if (state == nullptr) return fail(Error("cannot initialise SHA-256"));
    return Sha256(*ops, state);
}

Sha256::Sha256(Sha256&& other) noexcept : ops_(other.ops_), state_(std::exchange(other.state_, nullptr)) {}

Sha256::~Sha256() {
    if (state_ != nullptr) ops_->abandon(state_);
}

Status Sha256::Update(std::string_view bytes) {
    if (state_ == nullptr) return fail(Error("SHA-256 digest already taken"));
    if (ops_->update(state_, bytes.data(), bytes.size()) != 0) return fail(Error("SHA-256 update failed"));
    return {};
}

Result<std::string> Sha256::HexDigest() {
    if (state_ == nullptr) return fail(Error("SHA-256 digest already taken"));
    unsigned char digest[32];
    const int failed = ops_->finish(std::exchange(state_, nullptr), digest);
    if (failed != 0) return fail(Error("SHA-256 final failed"));
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

}  // namespace zun::pwhash
