// Opening a stream to an endpoint (unix socket, TCP, TLS through the layer
// of tls.cpp) and the driver that runs asynchronous steps under limits.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>

#include "net/stream.hpp"

namespace zun::net {

namespace detail {

std::string hostPort(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

Driver::Driver(asio::io_context& io, const Limits& limits) : io_(io), limits_(limits) {
    if (limits.timeout.count() > 0) deadline_ = std::chrono::steady_clock::now() + limits.timeout;
}

std::optional<FailureKind> Driver::wait(bool& done, const std::function<void()>& abort) {
    constexpr auto kSlice = std::chrono::milliseconds(50);
    using Clock = std::chrono::steady_clock;
    // The step's own limit: the connect limit while connecting, else the idle
    // limit (each step waits for one read or write of the peer).
    const auto stepLimit = connecting_ ? limits_.connect_timeout : limits_.idle_timeout;
    std::optional<Clock::time_point> stepDeadline;
    if (stepLimit.count() > 0) stepDeadline = Clock::now() + stepLimit;
    auto nearest = [&]() -> std::optional<Clock::time_point> {
        if (deadline_ && stepDeadline) return std::min(*deadline_, *stepDeadline);
        return deadline_ ? deadline_ : stepDeadline;
    };
    bool aborted = false;
    while (!done) {
        if (io_.stopped()) io_.restart();
        auto slice = Clock::duration(kSlice);
        if (auto until = nearest(); until && !aborted) {
            auto left = *until - Clock::now();
            if (left < slice) slice = std::max(left, Clock::duration::zero());
        }
        io_.run_one_for(slice);
        if (done || aborted) continue;
        const auto now = Clock::now();
        if (limits_.cancelled && limits_.cancelled()) {
            stopped_ = FailureKind::Cancelled;
        } else if (deadline_ && now >= *deadline_) {
            stopped_ = FailureKind::Timeout;
            expired_ = Expired::Total;
        } else if (stepDeadline && now >= *stepDeadline) {
            stopped_ = FailureKind::Timeout;
            expired_ = connecting_ ? Expired::Connect : Expired::Idle;
        } else {
            continue;
        }
        aborted = true;
        abort();
    }
    // Handlers queued behind the step (none normally) run with the next step.
    return stopped_;
}

namespace {

std::string durationText(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

}  // namespace

Error Driver::stoppedError(FailureKind kind) const {
    if (kind == FailureKind::Cancelled) return Error("context canceled");
    switch (expired_) {
        case Expired::Connect: return errorf("no connection within {}", durationText(limits_.connect_timeout));
        case Expired::Idle: return errorf("no answer for {}", durationText(limits_.idle_timeout));
        case Expired::Total: break;
    }
    return errorf("request timed out after {}", durationText(limits_.timeout));
}

void teardown(boost::beast::role_type role, AnyStream& stream, error_code& ec) {
    if (TlsLayer* tls = stream.tls()) {
        tls->teardown(role, ec);
    } else {
        boost::beast::websocket::teardown(role, stream.socket(), ec);
    }
}

std::unique_ptr<AnyStream> makeStream(asio::io_context& io, const Endpoint& endpoint,
                                      std::shared_ptr<TlsContext>& tls_context, Error& error) {
    if (endpoint.kind != Endpoint::Kind::Tls) return std::make_unique<AnyStream>(io);
    auto tls = makeTlsLayer(io, endpoint, tls_context, error);
    if (!tls) return nullptr;
    return std::make_unique<AnyStream>(std::move(tls));
}

static std::optional<Failure> connectSteps(AnyStream& stream, const Endpoint& endpoint, Driver& driver) {
    auto abort = [&stream] { stream.close(); };
    auto connectFailure = [&driver](std::optional<FailureKind> stopped, Error error) {
        if (stopped) return Failure{*stopped, std::move(error), false};
        return Failure{FailureKind::Connect, std::move(error), false};
    };
    error_code ec;
    if (endpoint.kind == Endpoint::Kind::Unix) {
        asio::local::stream_protocol::endpoint local(endpoint.socket_path);
        asio::generic::stream_protocol::endpoint target(local);
        auto stopped =
            driver.run([&](auto handler) { stream.socket().async_connect(target, std::move(handler)); }, ec, abort);
        if (stopped) return connectFailure(stopped, Error("dial unix " + endpoint.socket_path + ": " + "i/o timeout"));
        if (ec) {
            return connectFailure(std::nullopt,
                                  errorf("dial unix {}: connect: {}", endpoint.socket_path, ec.message()));
        }
        return std::nullopt;
    }

    const std::string address = hostPort(endpoint.host, endpoint.port);
    asio::ip::tcp::resolver resolver(stream.socket().get_executor());
    asio::ip::tcp::resolver::results_type results;
    bool resolved = false;
    resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                           [&](error_code e, asio::ip::tcp::resolver::results_type found) {
                               ec = e;
                               results = std::move(found);
                               resolved = true;
                           });
    if (auto stopped = driver.wait(resolved, [&resolver] { resolver.cancel(); })) {
        return connectFailure(stopped, Error("dial tcp " + address + ": i/o timeout"));
    }
    if (ec) return connectFailure(std::nullopt, errorf("dial tcp: lookup {}: {}", endpoint.host, ec.message()));

    error_code last = asio::error::host_not_found;
    bool connected = false;
    for (const auto& entry : results) {
        error_code ignored;
        stream.socket().close(ignored);
        asio::generic::stream_protocol::endpoint target(entry.endpoint());
        stream.socket().open(target.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        auto stopped =
            driver.run([&](auto handler) { stream.socket().async_connect(target, std::move(handler)); }, ec, abort);
        if (stopped) return connectFailure(stopped, Error("dial tcp " + address + ": i/o timeout"));
        if (!ec) {
            connected = true;
            break;
        }
        last = ec;
    }
    if (!connected) return connectFailure(std::nullopt, errorf("dial tcp {}: connect: {}", address, last.message()));
    {
        error_code ignored;
        stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    if (TlsLayer* tls = stream.tls()) {
        auto stopped = driver.run([&](auto handler) { tls->asyncHandshake(std::move(handler)); }, ec, abort);
        if (stopped) return connectFailure(stopped, Error("tls: handshake timed out"));
        if (ec) {
            return connectFailure(std::nullopt,
                                  errorf("tls: handshake with {}: {}", address, tls->handshakeFailure(ec)));
        }
    }
    return std::nullopt;
}

std::optional<Failure> connectStream(AnyStream& stream, const Endpoint& endpoint, Driver& driver) {
    driver.connecting(true);
    auto failure = connectSteps(stream, endpoint, driver);
    driver.connecting(false);
    return failure;
}

}  // namespace detail
}  // namespace zun::net
