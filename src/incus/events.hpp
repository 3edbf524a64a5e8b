#pragma once

// The daemon's event stream (/1.0/events): opened before a request, it
// reports the end of the request's background operation the moment the
// daemon has it, without a request held open per operation.

#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "incus/transport.hpp"
#include "net/net.hpp"

namespace zun::incus {

class EventStream {
public:
    // Subscribes to the operation events of the client's daemon.
    static Result<EventStream> Open(Client& client);

    // Waits until operation `operation` ends, at most until `deadline`.
    // Fails as Client::Wait does ("operation failed: <err>" ...), with
    // "operation <id> did not end within <s> s" after the deadline, or with
    // the stream's failure when it broke (the caller may then ask the daemon
    // directly).
    Result<Operation> WaitFor(const Operation& operation, std::chrono::steady_clock::time_point deadline);

    // Whether the stream broke, as opposed to the operation failing.
    static bool Broken(const Error& error);

private:
    explicit EventStream(net::WebSocket socket) : socket_(std::move(socket)) {}

    net::WebSocket socket_;
};

}  // namespace zun::incus
