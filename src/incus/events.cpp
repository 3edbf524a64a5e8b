#include "incus/events.hpp"

#include <nlohmann/json.hpp>

namespace zun::incus {

namespace {

const Error ErrStreamBroken = Error::sentinel("the event stream broke");

// Final status codes: 200 success, 400 failure, 401 cancelled.
bool hasEnded(const Operation& operation) { return operation.status_code >= 200; }

Result<Operation> outcome(Operation operation) {
    if (operation.status_code == 200) return operation;
    if (!operation.err.empty()) return fail(errorf("operation failed: {}", operation.err));
    return fail(errorf("operation failed with status: {}", operation.status));
}

// The operation an event carries, when it is an operation event.
std::optional<Operation> operationOf(const std::string& text) {
    nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
    if (!event.is_object() || event.value("type", "") != "operation") return std::nullopt;
    auto metadata = event.find("metadata");
    if (metadata == event.end()) return std::nullopt;
    auto operation = DecodeOperation(*metadata);
    if (!operation) return std::nullopt;
    return *operation;
}

}  // namespace

Result<EventStream> EventStream::Open(Client& client) {
    auto socket = client.WebSocket({"/1.0/events"}, {{"type", "operation"}});
    if (!socket) return fail(socket.error());
    return EventStream(std::move(*socket));
}

bool EventStream::Broken(const Error& error) { return error.is(ErrStreamBroken); }

Result<Operation> EventStream::WaitFor(const Operation& operation, std::chrono::steady_clock::time_point deadline) {
    // The answer to the request may already say it ended.
    if (hasEnded(operation)) return outcome(operation);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return fail(errorf("operation {} did not end in time", operation.id));
        }
        auto message = socket_.Read(left);
        if (!message) return fail(Error::wrapping(message.error().message(), ErrStreamBroken));
        if (!*message) continue;  // the deadline; checked above
        if ((*message)->kind == net::WebSocket::Kind::Closed) {
            return fail(Error::wrapping("the daemon closed the event stream", ErrStreamBroken));
        }
        if ((*message)->kind != net::WebSocket::Kind::Text) continue;
        auto event = operationOf((*message)->data);
        // Events of one operation may come out of order: the first final one counts.
        if (event && event->id == operation.id && hasEnded(*event)) return outcome(std::move(*event));
    }
}

}  // namespace zun::incus
