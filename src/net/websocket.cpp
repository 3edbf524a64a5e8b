// The websocket client: handshake driven like an HTTP exchange, then one
// background thread per connection that reads frames continuously (answering
// pings) and writes queued frames one after another.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "net/module.hpp"
#include "net/stream.hpp"

namespace zun::net {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using detail::error_code;

struct detail::WebSocketState {
    using Kind = WebSocket::Kind;
    using Message = WebSocket::Message;

    detail::asio::io_context io{1};
    std::shared_ptr<detail::asio::ssl::context> tls_context;
    std::optional<websocket::stream<detail::AnyStream>> ws;
    std::thread thread;
    std::optional<detail::asio::executor_work_guard<detail::asio::io_context::executor_type>> work;

    // Inbound side, shared with readers.
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Message> inbox;
    std::optional<Message> end;   // the Closed message once the stream ended
    std::optional<Error> broken;  // the stream broke (not a normal end)
    int event_fd = -1;            // readable while inbox, end or broken is there
    bool signalled = false;

    // Outbound side, touched on the io thread only.
    struct Outgoing {
        enum class What { Frame, Ping, Close } what;
        Kind kind = Kind::Binary;
        std::string data;
        int code = 1000;
        std::shared_ptr<std::promise<Status>> done;
    };
    std::deque<Outgoing> outbox;
    bool writing = false;
    bool close_sent = false;
    bool close_done = false;
    bool read_ended = false;
    error_code read_ec;
    bool finished = false;  // io thread side: the stream is over
    boost::beast::flat_buffer read_buffer;

    WebSocketState() { event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

    ~WebSocketState() {
        stop();
        if (event_fd >= 0) ::close(event_fd);
    }

    void stop() {
        if (thread.joinable()) {
            detail::asio::post(io, [this] {
                if (ws) ws->next_layer().close();
                work.reset();
            });
            thread.join();
        }
    }

    // Caller holds mutex.
    void signal() {
        if (!signalled) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
            signalled = true;
        }
        arrived.notify_all();
    }
    // Caller holds mutex.
    void settle() {
        if (signalled && inbox.empty() && !end && !broken) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(event_fd, &count, sizeof count);
            signalled = false;
        }
    }

    // --- io thread
    void startRead() {
        ws->async_read(read_buffer, [this](error_code ec, std::size_t) { onRead(ec); });
    }

    void onRead(error_code ec) {
        if (ec) {
            finish(ec);
            return;
        }
        Message message;
        message.kind = ws->got_text() ? Kind::Text : Kind::Binary;
        auto data = read_buffer.data();
        message.data.assign(static_cast<const char*>(data.data()), data.size());
        read_buffer.consume(read_buffer.size());
        {
            std::lock_guard lock(mutex);
            inbox.push_back(std::move(message));
            signal();
        }
        startRead();
    }

    // An error that only says the stream is over.
    static bool endOfStream(error_code ec) {
        return ec == websocket::error::closed || ec == detail::asio::error::eof || ec == http::error::end_of_stream ||
               ec == detail::asio::error::connection_reset || ec == detail::asio::error::operation_aborted ||
               ec == detail::asio::error::broken_pipe || ec == detail::asio::error::not_connected ||
               ec == detail::asio::ssl::error::stream_truncated;
    }

    void finish(error_code ec) {
        read_ended = true;
        read_ec = ec;
        // Our own close is under way: its end gives the peer's close reason.
        if (close_sent && !close_done) return;
        settleEnd();
    }

    void settleEnd() {
        finished = true;
        std::lock_guard lock(mutex);
        if (end || broken) return;
        if (endOfStream(read_ec) || close_sent) {
            Message closed;
            closed.kind = Kind::Closed;
            closed.close_code = static_cast<int>(ws->reason().code);
            closed.data = std::string(ws->reason().reason.c_str());
            end = std::move(closed);
        } else {
            broken = errorf("websocket read: {}", read_ec.message());
        }
        signal();
        // Frames still queued for writing fail.
        for (auto& out : outbox) {
            if (out.what == Outgoing::What::Close) {
                out.done->set_value({});
            } else {
                out.done->set_value(fail(Error("websocket is closed")));
            }
        }
        outbox.clear();
    }

    void enqueue(Outgoing out) {
        if (out.what == Outgoing::What::Close && (finished || close_sent)) {
            out.done->set_value({});  // closing twice, or after the end, is no error
            return;
        }
        if (finished || close_sent) {
            out.done->set_value(fail(Error("websocket is closed")));
            return;
        }
        outbox.push_back(std::move(out));
        if (!writing) writeNext();
    }

    void writeNext() {
        if (outbox.empty()) {
            writing = false;
            return;
        }
        writing = true;
        Outgoing& out = outbox.front();
        auto done = [this](error_code ec, auto&&...) {
            if (outbox.empty()) return;  // settled meanwhile
            Outgoing finishedOut = std::move(outbox.front());
            outbox.pop_front();
            if (finishedOut.what == Outgoing::What::Close) {
                // The close frame went out; how the transport then ended does not matter.
                close_done = true;
                finishedOut.done->set_value(ec && !endOfStream(ec) && ec != detail::asio::ssl::error::stream_truncated
                                                ? Status(fail(errorf("websocket close: {}", ec.message())))
                                                : Status{});
                if (read_ended) settleEnd();
                writeNext();
                return;
            }
            if (ec) {
                finishedOut.done->set_value(fail(errorf("websocket write: {}", ec.message())));
            } else {
                finishedOut.done->set_value({});
            }
            writeNext();
        };
        switch (out.what) {
            case Outgoing::What::Frame:
                ws->text(out.kind == Kind::Text);
                ws->async_write(detail::asio::buffer(out.data), done);
                break;
            case Outgoing::What::Ping:
                ws->async_ping(websocket::ping_data(out.data.substr(0, 125).c_str()), done);
                break;
            case Outgoing::What::Close:
                close_sent = true;
                ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code),
                                                        out.data.substr(0, 120).c_str()),
                                done);
                break;
        }
    }

    Status submit(Outgoing out) {
        if (!thread.joinable()) return fail(Error("websocket is not connected"));
        auto promise = std::make_shared<std::promise<Status>>();
        auto future = promise->get_future();
        out.done = promise;
        detail::asio::post(io, [this, out = std::move(out)]() mutable { enqueue(std::move(out)); });
        return future.get();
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
    if (impl.event_fd < 0) {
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
            failed->error = detail::stoppedError(failed->kind, limits);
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
    if (stopped) return std::unexpected(Failure{*stopped, detail::stoppedError(*stopped, limits), false});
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
    impl.work.emplace(impl.io.get_executor());
    impl.io.restart();
    Impl* raw = &impl;
    detail::asio::post(impl.io, [raw] { raw->startRead(); });
    impl.thread = std::thread([raw] {
        for (;;) {
            try {
                raw->io.run();
                return;
            } catch (...) {
                // A handler threw (out of memory): end the stream as broken.
                std::lock_guard lock(raw->mutex);
                raw->broken = Error("websocket: internal failure");
                raw->signal();
            }
        }
    });
    return socket;
}

Result<std::optional<Message>> websocketRead(WebSocketState& impl, std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(impl.mutex);
    auto ready = [&impl] { return !impl.inbox.empty() || impl.end || impl.broken; };
    if (timeout) {
        if (!impl.arrived.wait_for(lock, *timeout, ready)) return std::optional<Message>();
    } else {
        impl.arrived.wait(lock, ready);
    }
    if (!impl.inbox.empty()) {
        Message message = std::move(impl.inbox.front());
        impl.inbox.pop_front();
        impl.settle();
        return std::optional<Message>(std::move(message));
    }
    if (impl.broken) return fail(*impl.broken);
    return std::optional<Message>(*impl.end);
}

int websocketHandle(const WebSocketState& impl) { return impl.event_fd; }

Status websocketWrite(WebSocketState& impl, std::string_view data, Kind kind) {
    if (kind == Kind::Closed) return fail(Error("websocket write: not a data frame"));
    return impl.submit(Impl::Outgoing{Impl::Outgoing::What::Frame, kind, std::string(data), 1000, nullptr});
}

Status websocketPing(WebSocketState& impl, std::string_view payload) {
    return impl.submit(Impl::Outgoing{Impl::Outgoing::What::Ping, Kind::Binary, std::string(payload), 1000, nullptr});
}

Status websocketClose(WebSocketState& impl, int code, std::string_view reason) {
    return impl.submit(Impl::Outgoing{Impl::Outgoing::What::Close, Kind::Binary, std::string(reason), code, nullptr});
}

bool websocketOpen(const WebSocketState& impl) {
    std::lock_guard lock(impl.mutex);
    return !impl.end && !impl.broken;
}

}  // namespace detail

}  // namespace zun::net
