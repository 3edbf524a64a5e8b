#pragma once

// Internals of the transport shared by the files of this library.

#include <cctype>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "incus/transport.hpp"

namespace zun::incus::detail {

// Where an exchange broke; each stage has its own printed line.
enum class Stage { JoinURL, CreateRequest, Send, Read };

struct TransportFailure {
    Stage stage;
    Error error;
};

// One HTTP exchange with the daemon on a fresh connection.
std::expected<RawResponse, TransportFailure> perform(const config::ZunIncus& settings, const RawRequest& request);

// The response envelope from a body.
Result<Envelope> decodeEnvelope(std::string_view body);

// Fetches an envelope for a path (the wait endpoint).
using WaitFetch = std::function<Result<Envelope>(const std::vector<std::string>&)>;

// Waits for `operation` through `fetch` and checks how it ended.
Result<Operation> waitForOperation(const Operation& operation, const WaitFetch& fetch);

inline std::string lowerText(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace zun::incus::detail
