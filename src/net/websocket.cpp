// The websocket client. There is no thread of its own: each call drives the
// stream on the caller's thread, one caller at a time. A read is kept under
// way while no message waits (so pings are answered during any call), and at
// most one whole message is held: memory stays bounded by the largest frame
// and a frame reaches the caller without a hop between threads.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <mutex>

#include "net/module.hpp"
#include "net/stream.hpp"

namespace zun::net {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using detail::error_code;

struct detail::WebSocketState {
    using Kind = WebSocket::Kind;
    using Message = WebSocket::Message;
    using Clock = std::chrono::steady_clock;

    detail::asio::io_context io{1};
    std::shared_ptr<detail::TlsContext> tls_context;
    std::optional<websocket::stream<detail::AnyStream>> ws;

    // Held by whoever drives the stream; everything below is guarded by it.
    mutable std::mutex mutex;
    int event_fd = -1;  // readable while a message waits or the stream is over
    int wait_fd = -1;   // epoll set of the socket and event_fd: the WaitHandle
    bool signalled = false;

    boost::beast::flat_buffer read_buffer;
    bool reading = false;      // an async_read is under way
    bool has_message = false;  // read_buffer holds one whole message
    Kind message_kind = Kind::Binary;
    bool read_ended = false;
    error_code read_ec;
    int socket_fd = -1;
    std::string send_buffer;  // the frame of send(), kept until written
    bool sending = false;     // a frame of send() is going out
    bool watching_out = false;
    std::optional<Error> send_error;
    bool closing = false;  // our close handshake is under way
    bool close_sent = false;
    std::optional<Message> end;   // the Closed message once the stream ended
    std::optional<Error> broken;  // the stream broke (not a normal end)

    WebSocketState() {
        event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wait_fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (event_fd >= 0 && wait_fd >= 0) watch(event_fd);
    }

    ~WebSocketState() {
        if (ws) {
            ws->next_layer().close();
            // Pending steps end with operation_aborted before the stream goes.
            pump();
        }
        if (wait_fd >= 0) ::close(wait_fd);
        if (event_fd >= 0) ::close(event_fd);
    }

    bool watch(int fd) const {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return ::epoll_ctl(wait_fd, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    bool finished() const { return end || broken; }
    bool ready() const { return has_message || finished(); }

    // Keeps event_fd readable exactly while ready() holds, for callers that
    // poll the WaitHandle while another thread drives the stream.
    void updateSignal() {
        if (ready() && !signalled) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
            signalled = true;
        } else if (!ready() && signalled) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(event_fd, &count, sizeof count);
            signalled = false;
        }
    }

    // Runs every step that can go on without waiting.
    void pump() {
        guarded([this] {
            if (io.stopped()) io.restart();
            io.poll();
        });
    }

    // Runs the stream until `done()`.
    template <class Done>
    void runUntil(Done&& done) {
        guarded([this, &done] {
            while (!done()) {
                if (io.stopped()) io.restart();
                if (io.run_one() == 0 && !done()) {
                    // No step left that could finish it: the stream is gone.
                    breakOff(Error("websocket: the connection was lost"));
                    return;
                }
            }
        });
        pump();
    }

    template <class Work>
    void guarded(Work&& work) {
        try {
            work();
        } catch (...) {
            // A handler threw (out of memory): the stream is unusable.
            breakOff(Error("websocket: internal failure"));
        }
    }

    void breakOff(Error error) {
        if (!finished()) broken = std::move(error);
        if (ws) ws->next_layer().close();
    }

    // Keeps a read under way while no message waits.
    void startRead() {
        if (reading || has_message || read_ended || finished() || !ws) return;
        reading = true;
        ws->async_read(read_buffer, [this](error_code ec, std::size_t) {
            reading = false;
            onRead(ec);
        });
    }

    void onRead(error_code ec) {
        if (ec) {
            read_ended = true;
            read_ec = ec;
            // Our own close is under way: its end gives the peer's close reason.
            if (!closing) settleEnd();
            return;
        }
        has_message = true;
        message_kind = ws->got_text() ? Kind::Text : Kind::Binary;
    }

    // An error that only says the stream is over.
    static bool endOfStream(error_code ec) {
        return ec == websocket::error::closed || ec == detail::asio::error::eof || ec == http::error::end_of_stream ||
               ec == detail::asio::error::connection_reset || ec == detail::asio::error::operation_aborted ||
               ec == detail::asio::error::broken_pipe || ec == detail::asio::error::not_connected ||
               detail::isTlsTruncation(ec);
    }

    void settleEnd() {
        if (finished()) return;
        if (endOfStream(read_ec) || close_sent) {
            Message closed;
            closed.kind = Kind::Closed;
            closed.close_code = static_cast<int>(ws->reason().code);
            closed.data = std::string(ws->reason().reason.c_str());
            end = std::move(closed);
        } else {
            broken = errorf("websocket read: {}", read_ec.message());
        }
    }

    // Moves the waiting message (or the end) into `message`; false when
    // there is none.
    Result<bool> take(Message& message) {
        if (has_message) {
            const auto data = read_buffer.data();
            message.kind = message_kind;
            message.close_code = 0;
            message.data.assign(static_cast<const char*>(data.data()), data.size());
            read_buffer.consume(read_buffer.size());
            has_message = false;
            return true;
        }
        if (broken) return fail(*broken);
        if (end) {
            message = *end;
            return true;
        }
        return false;
    }

    // Caller holds mutex.
    Result<bool> tryRead(Message& message) {
        if (!has_message) {
            startRead();
            pump();
        }
        auto taken = take(message);
        // The next read starts at once, so a ping meanwhile is answered, and
        // a message already buffered is completed now: the WaitHandle must
        // show it, as the socket will not.
        startRead();
        pump();
        updateSignal();
        return taken;
    }

    Result<bool> read(Message& message, std::optional<std::chrono::milliseconds> timeout) {
        const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                auto got = tryRead(message);
                if (!got || *got) return got;
            }
            int wait = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) return false;
                wait = static_cast<int>(std::min<long long>(left.count(), 60'000));
            }
            pollfd ready{wait_fd, POLLIN, 0};
            if (::poll(&ready, 1, wait) < 0 && errno != EINTR) {
                return fail(errorf("websocket wait: {}", errno_text(errno)));
            }
        }
    }

    // Runs one outgoing step (started by `start` with a completion handler)
    // to its end. Caller holds mutex.
    template <class Start>
    error_code runStep(Start&& start) {
        bool done = false;
        error_code result;
        // A frame of send() goes out first.
        runUntil([this] { return !sending; });
        startRead();
        start([&done, &result](error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        runUntil([&done] { return done; });
        watchWritable();
        return result;
    }

    Status write(std::string_view data, Kind kind) {
        std::lock_guard lock(mutex);
        if (!ws) return fail(Error("websocket is not connected"));
        if (finished() || close_sent) return fail(Error("websocket is closed"));
        const auto ec = runStep([&](auto handler) {
            ws->text(kind == Kind::Text);
            ws->async_write(detail::asio::buffer(data.data(), data.size()), std::move(handler));
        });
        updateSignal();
        if (ec) return fail(errorf("websocket write: {}", ec.message()));
        return {};
    }

    // Starts one frame and returns without waiting for it to be written.
    Status send(std::string_view data, Kind kind) {
        std::lock_guard lock(mutex);
        if (!ws) return fail(Error("websocket is not connected"));
        if (auto failed = takeSendError()) return fail(*failed);
        if (finished() || close_sent) return fail(Error("websocket is closed"));
        if (sending) return fail(Error("websocket write: the previous frame is still going out"));
        send_buffer.assign(data);
        sending = true;
        startRead();
        ws->text(kind == Kind::Text);
        ws->async_write(detail::asio::buffer(send_buffer), [this](error_code ec, std::size_t) {
            sending = false;
            if (ec) send_error = errorf("websocket write: {}", ec.message());
        });
        pump();
        watchWritable();
        updateSignal();
        return {};
    }

    Result<bool> stillSending() {
        std::lock_guard lock(mutex);
        if (sending) pump();
        watchWritable();
        updateSignal();
        if (auto failed = takeSendError()) return fail(*failed);
        return sending;
    }

    std::optional<Error> takeSendError() { return std::exchange(send_error, std::nullopt); }

    // The WaitHandle also wakes when the socket takes more of a pending
    // frame of send(), and only then (a writable socket is the rule).
    void watchWritable() {
        const bool wanted = sending && !finished();
        if (wanted == watching_out || socket_fd < 0) return;
        epoll_event event{};
        event.events = wanted ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
        event.data.fd = socket_fd;
        if (::epoll_ctl(wait_fd, EPOLL_CTL_MOD, socket_fd, &event) == 0) watching_out = wanted;
    }

    Status ping(std::string_view payload) {
        std::lock_guard lock(mutex);
        if (!ws) return fail(Error("websocket is not connected"));
        if (finished() || close_sent) return fail(Error("websocket is closed"));
        const std::string text(payload.substr(0, 125));
        const auto ec =
            runStep([&](auto handler) { ws->async_ping(websocket::ping_data(text.c_str()), std::move(handler)); });
        updateSignal();
        if (ec) return fail(errorf("websocket write: {}", ec.message()));
        return {};
    }

    Status close(int code, std::string_view reason) {
        std::lock_guard lock(mutex);
        if (!ws) return fail(Error("websocket is not connected"));
        // Closing twice, or after the end, is no error.
        if (finished() || close_sent) return {};
        closing = close_sent = true;
        const std::string text(reason.substr(0, 120));
        const auto ec = runStep([&](auto handler) {
            ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), text.c_str()),
                            std::move(handler));
        });
        closing = false;
        // The close frame went out; how the transport then ended does not matter.
        settleEnd();
        updateSignal();
        if (ec && !endOfStream(ec)) return fail(errorf("websocket close: {}", ec.message()));
        return {};
    }
};

namespace detail {

using Impl = WebSocketState;
using Kind = WebSocket::Kind;
using Message = WebSocket::Message;

NetResult<std::shared_ptr<WebSocketState>> websocketConnect(const Endpoint& endpoint, const std::string& target,
                                                            const WebSocket::Options& options) {
    auto socket = std::make_shared<WebSocketState>();
    Impl& impl = *socket;
    if (impl.event_fd < 0 || impl.wait_fd < 0) {
        return std::unexpected(Failure{FailureKind::Connect, errorf("eventfd: {}", errno_text(errno)), false});
    }
    Limits limits;
    limits.timeout = options.handshake_timeout;
    limits.cancelled = options.cancelled;
    detail::Driver driver(impl.io, limits);

    Error error;
    auto stream = detail::makeStream(impl.io, endpoint, impl.tls_context, error);
    if (!stream) return std::unexpected(Failure{FailureKind::Connect, std::move(error), false});
    if (auto failed = detail::connectStream(*stream, endpoint, driver)) {
        if (failed->kind == FailureKind::Timeout || failed->kind == FailureKind::Cancelled) {
            failed->error = driver.stoppedError(failed->kind);
        }
        return std::unexpected(std::move(*failed));
    }
    impl.ws.emplace(std::move(*stream));
    auto& ws = *impl.ws;
    ws.read_message_max(options.max_message);
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
        request.set(http::field::user_agent, "zun");
        for (const auto& h : headers) request.set(h.name, h.value);
    }));
    websocket::response_type answer;
    error_code ec;
    auto stopped =
        driver.run([&](auto handler) { ws.async_handshake(answer, endpoint.HostHeader(), target, std::move(handler)); },
                   ec, [&ws] { ws.next_layer().close(); });
    if (stopped) return std::unexpected(Failure{*stopped, driver.stoppedError(*stopped), false});
    if (ec) {
        if (ec == websocket::error::upgrade_declined) {
            std::string body = answer.body();
            while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
            return std::unexpected(Failure{
                FailureKind::Receive,
                errorf("websocket upgrade refused: HTTP {}{}", answer.result_int(), body.empty() ? "" : ": " + body),
                true});
        }
        return std::unexpected(Failure{FailureKind::Receive, errorf("websocket handshake: {}", ec.message()), true});
    }
    impl.socket_fd = ws.next_layer().socket().native_handle();
    if (!impl.watch(impl.socket_fd)) {
        return std::unexpected(Failure{FailureKind::Connect, errorf("epoll: {}", errno_text(errno)), true});
    }
    std::lock_guard lock(impl.mutex);
    impl.startRead();
    impl.pump();
    impl.updateSignal();
    return socket;
}

Result<std::optional<Message>> websocketRead(WebSocketState& impl, std::optional<std::chrono::milliseconds> timeout) {
    Message message;
    auto got = impl.read(message, timeout);
    if (!got) return fail(got.error());
    if (!*got) return std::optional<Message>();
    return std::optional<Message>(std::move(message));
}

Result<bool> websocketTryReadInto(WebSocketState& impl, Message& message) {
    std::lock_guard lock(impl.mutex);
    return impl.tryRead(message);
}

int websocketHandle(const WebSocketState& impl) { return impl.wait_fd; }

Status websocketWrite(WebSocketState& impl, std::string_view data, Kind kind) {
    if (kind == Kind::Closed) return fail(Error("websocket write: not a data frame"));
    return impl.write(data, kind);
}

Status websocketSend(WebSocketState& impl, std::string_view data, Kind kind) {
    if (kind == Kind::Closed) return fail(Error("websocket write: not a data frame"));
    return impl.send(data, kind);
}

Result<bool> websocketSending(WebSocketState& impl) { return impl.stillSending(); }

Status websocketPing(WebSocketState& impl, std::string_view payload) { return impl.ping(payload); }

Status websocketClose(WebSocketState& impl, int code, std::string_view reason) { return impl.close(code, reason); }

bool websocketOpen(const WebSocketState& impl) {
    std::lock_guard lock(impl.mutex);
    return !impl.finished();
}

}  // namespace detail

}  // namespace zun::net
