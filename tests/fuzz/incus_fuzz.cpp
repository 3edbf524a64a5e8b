// libFuzzer target for the decoding of the Incus daemon's answers: the
// response envelope and the operation record it may carry, and what an exec
// reads from them (the websocket secrets of the request's answer, the exit
// status of the wait endpoint's answer). Besides crashes it checks that a
// decoded answer keeps the kinds its fields promise.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "incus/exec.hpp"
#include "incus/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    auto outcome = zun::incus::DecodeExecOutcome(nlohmann::json::parse(body, nullptr, false));
    if (outcome && outcome->exit_code && !outcome->failure.empty()) std::abort();

    auto envelope = zun::incus::DecodeEnvelope(body);
    if (!envelope) return 0;
    if (envelope->type == "async") (void)zun::incus::DecodeOperation(envelope->metadata);
    if (!envelope->metadata.is_null()) {
        auto operation = zun::incus::DecodeOperation(envelope->metadata);
        if (operation) (void)zun::incus::ExecStreamSecrets(*operation);
    }
    return 0;
}
