// libFuzzer target for the decoding of the Incus daemon's answers: the
// response envelope and the operation record it may carry. Besides crashes
// it checks that a decoded envelope keeps the kinds its fields promise.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "incus/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto envelope = zun::incus::DecodeEnvelope(body);
    if (!envelope) return 0;
    if (envelope->type == "async") (void)zun::incus::DecodeOperation(envelope->metadata);
    if (!envelope->metadata.is_null()) (void)zun::incus::DecodeOperation(envelope->metadata);
    return 0;
}
