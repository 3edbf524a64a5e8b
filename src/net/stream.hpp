#pragma once

// Internals of zun_net (Asio, Beast): the one stream type that the HTTP and
// websocket code run on, whatever the endpoint kind, and the driver that runs
// asynchronous steps under a time limit and a cancellation check. Only
// src/net/*.cpp include this header.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/net.hpp"

namespace zun::net::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;

// TLS over a socket, behind calls that are not templates: the module is
// built twice from the same objects, once with this layer on OpenSSL
// (tls.cpp) and once without (no_tls.cpp, for unix sockets and plain HTTP),
// so that talking to the local daemon never maps libssl and libcrypto.
class TlsLayer {
public:
    using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
    using Handler = asio::any_completion_handler<void(error_code)>;

    virtual ~TlsLayer() = default;
    virtual Socket& socket() = 0;
    // Like the stream's own calls, each reads or writes the first buffer
    // that is not empty, and no more.
    virtual void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void asyncWriteSome(asio::const_buffer buffer, IoHandler handler) = 0;
    virtual void asyncHandshake(Handler handler) = 0;
    // Why a handshake failed, in words a user can act on.
    virtual std::string handshakeFailure(const error_code& ec) = 0;
    virtual void teardown(boost::beast::role_type role, error_code& ec) = 0;
    virtual void asyncTeardown(boost::beast::role_type role, Handler handler) = 0;
};

// What the connections to one endpoint share (the certificates, read once).
struct TlsContext;

// The TLS layer for a connection to `endpoint`, on a new socket of `io`;
// `context` is made on the first call. Errors start with "tls: ".
std::unique_ptr<TlsLayer> makeTlsLayer(asio::io_context& io, const Endpoint& endpoint,
                                       std::shared_ptr<TlsContext>& context, Error& error);

// Whether `ec` says that the peer closed without ending TLS first.
bool isTlsTruncation(const error_code& ec);

template <class Buffer, class Buffers>
Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        Buffer buffer(*it);
        if (buffer.size() != 0) return buffer;
    }
    return Buffer();
}

// A unix or TCP socket, or TLS over a TCP socket, chosen at run time, so the
// Beast layers above are compiled once.
class AnyStream {
public:
    using executor_type = asio::any_io_executor;

    explicit AnyStream(asio::io_context& io) : plain_(std::make_unique<Socket>(io)) {}
    explicit AnyStream(std::unique_ptr<TlsLayer> tls) : tls_(std::move(tls)) {}

    executor_type get_executor() { return socket().get_executor(); }
    Socket& socket() { return tls_ ? tls_->socket() : *plain_; }
    TlsLayer* tls() { return tls_.get(); }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) {
            tls_->asyncReadSome(firstBuffer<asio::mutable_buffer>(buffers),
                                TlsLayer::IoHandler(std::forward<Handler>(handler)));
        } else {
            plain_->async_read_some(buffers, std::forward<Handler>(handler));
        }
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) {
            tls_->asyncWriteSome(firstBuffer<asio::const_buffer>(buffers),
                                 TlsLayer::IoHandler(std::forward<Handler>(handler)));
        } else {
            plain_->async_write_some(buffers, std::forward<Handler>(handler));
        }
    }

    // Closes the socket; pending operations end with operation_aborted.
    void close() {
        error_code ignored;
        socket().shutdown(asio::socket_base::shutdown_both, ignored);
        socket().close(ignored);
    }

private:
    std::unique_ptr<Socket> plain_;
    std::unique_ptr<TlsLayer> tls_;
};

// Beast closes the lowest layer with this (found by argument lookup).
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

// Websocket closing handshake on AnyStream (found by argument lookup).
void teardown(boost::beast::role_type role, AnyStream& stream, error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    if (TlsLayer* tls = stream.tls()) {
        tls->asyncTeardown(role, TlsLayer::Handler(std::forward<Handler>(handler)));
    } else {
        boost::beast::websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
    }
}

// Runs an io_context until a step is done, under a deadline and a
// cancellation check (looked at at least every 50 ms). On timeout or
// cancellation it calls `abort` (which closes the stream) and runs on until
// the step has finished.
class Driver {
public:
    Driver(asio::io_context& io, const Limits& limits);

    // Starts the step with a completion callback and waits for it. The
    // result is the step's error code, or Timeout/Cancelled (after `abort`).
    template <class Start>
    std::optional<FailureKind> run(Start&& start, error_code& ec, const std::function<void()>& abort) {
        bool done = false;
        start([&done, &ec](error_code e, auto&&...) {
            ec = e;
            done = true;
        });
        return wait(done, abort);
    }

    std::optional<FailureKind> wait(bool& done, const std::function<void()>& abort);

    // Whether the exchange was stopped (then later steps are not tried).
    std::optional<FailureKind> stopped() const { return stopped_; }

    // While connecting, a step is bounded by Limits::connect_timeout; after
    // that by Limits::idle_timeout.
    void connecting(bool on) { connecting_ = on; }

    // The text of a failure this driver stopped: which limit passed.
    Error stoppedError(FailureKind kind) const;

private:
    // Which limit ended the exchange.
    enum class Expired { Total, Connect, Idle };

    asio::io_context& io_;
    const Limits& limits_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::optional<FailureKind> stopped_;
    Expired expired_ = Expired::Total;
    bool connecting_ = false;
};

// Opens `stream` (made by makeStream for the endpoint) to the endpoint:
// resolve, connect, TLS handshake. Errors read "dial unix <path>: connect:
// <reason>", "dial tcp <host>:<port>: ...", "tls: ...".
std::unique_ptr<AnyStream> makeStream(asio::io_context& io, const Endpoint& endpoint,
                                      std::shared_ptr<TlsContext>& tls_context, Error& error);
std::optional<Failure> connectStream(AnyStream& stream, const Endpoint& endpoint, Driver& driver);

// "host:port" as Go writes it (IPv6 in brackets).
std::string hostPort(const std::string& host, std::uint16_t port);

}  // namespace zun::net::detail
