// HTTP/1.1 exchanges on one kept connection.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "net/module.hpp"
#include "net/stream.hpp"

namespace zun::net {

namespace http = boost::beast::http;
using detail::error_code;

namespace {

// Chunks read from a streamed body. Large chunks keep image uploads at the
// speed the daemon takes them.
constexpr std::size_t kUploadChunk = std::size_t(2) << 20;
constexpr std::size_t kReadChunk = std::size_t(256) << 10;
// What one read from the socket may take: Beast would start with 512 bytes
// and stay there, since the body parser empties the buffer after each read.
constexpr std::size_t kSocketRead = std::size_t(64) << 10;

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char x, char y) {
                return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
            })) {
            return true;
        }
    }
    return false;
}

// Whether a kept connection looks usable: no hang-up and nothing unread.
bool stillOpen(int fd) {
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    int ready = ::poll(&watch, 1, 0);
    if (ready < 0) return false;
    return ready == 0;  // any event (data, EOF, hang-up, error) on an idle connection means it is done
}

}  // namespace

struct detail::ConnectionState {
    Endpoint endpoint;
    detail::asio::io_context io{1};
    std::shared_ptr<detail::TlsContext> tls_context;
    std::unique_ptr<detail::AnyStream> stream;
    boost::beast::flat_buffer buffer;
    std::size_t connects = 0;

    explicit ConnectionState(Endpoint e) : endpoint(std::move(e)) { buffer.reserve(kSocketRead); }

    void close() {
        if (stream) stream->close();
        stream.reset();
        buffer.clear();
        io.restart();
        io.poll();  // let aborted handlers finish
    }

    NetResult<Response> send(const Request& request, const Limits& limits);
    NetResult<Response> attempt(const Request& request, const Limits& limits, detail::Driver& driver, bool& reused,
                                bool& received_any);
};

NetResult<Response> detail::ConnectionState::send(const Request& request, const Limits& limits) {
    if (limits.cancelled && limits.cancelled()) {
        return std::unexpected(Failure{FailureKind::Cancelled, Error("context canceled"), false});
    }
    detail::Driver driver(io, limits);
    for (int round = 0;; ++round) {
        bool reused = false;
        bool received_any = false;
        auto result = attempt(request, limits, driver, reused, received_any);
        if (result) return result;
        // A kept connection that the peer closed meanwhile: once more on a new one.
        const bool replayable = request.body_fd < 0;
        if (round == 0 && reused && !received_any && replayable && !driver.stopped() &&
            (result.error().kind == FailureKind::Send || result.error().kind == FailureKind::Receive)) {
            close();
            continue;
        }
        return result;
    }
}

NetResult<Response> detail::ConnectionState::attempt(const Request& request, const Limits& limits,
                                                     detail::Driver& driver, bool& reused, bool& received_any) {
    auto stoppedFailure = [&driver](FailureKind kind, bool sent) {
        return std::unexpected(Failure{kind, driver.stoppedError(kind), sent});
    };
    if (stream && !stillOpen(stream->socket().native_handle())) close();
    if (stream) {
        reused = true;
    } else {
        Error error;
        stream = detail::makeStream(io, endpoint, tls_context, error);
        if (!stream) return std::unexpected(Failure{FailureKind::Connect, std::move(error), false});
        ++connects;
        if (auto failed = detail::connectStream(*stream, endpoint, driver)) {
            close();
            if (failed->kind == FailureKind::Timeout || failed->kind == FailureKind::Cancelled) {
                return stoppedFailure(failed->kind, false);
            }
            return std::unexpected(std::move(*failed));
        }
    }
    auto abort = [this] {
        if (stream) stream->close();
    };
    auto broken = [this](FailureKind kind, const std::string& what, bool sent) {
        close();
        return std::unexpected(Failure{kind, Error(what), sent});
    };

    // --- the request
    http::request<http::buffer_body> head;
    head.method_string(request.method);
    head.target(request.target);
    head.version(11);
    for (const auto& h : request.headers) head.insert(h.name, h.value);
    if (!hasHeader(request.headers, "Host")) head.set(http::field::host, endpoint.HostHeader());
    if (!hasHeader(request.headers, "User-Agent")) head.set(http::field::user_agent, "zun");

    error_code ec;
    if (request.body_fd < 0) {
        const std::string* body = request.body ? &*request.body : nullptr;
        if (body != nullptr || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
            head.content_length(body != nullptr ? body->size() : 0);
        }
        head.body().data = body != nullptr ? const_cast<char*>(body->data()) : nullptr;
        head.body().size = body != nullptr ? body->size() : 0;
        head.body().more = false;
        http::serializer<true, http::buffer_body> writer(head);
        auto stopped =
            driver.run([&](auto handler) { http::async_write(*stream, writer, std::move(handler)); }, ec, abort);
        if (stopped) {
            close();
            return stoppedFailure(*stopped, false);
        }
        if (ec) return broken(FailureKind::Send, "write: " + ec.message(), false);
    } else {
        if (request.body_size) {
            head.content_length(*request.body_size);
        } else {
            head.chunked(true);
        }
        head.body().data = nullptr;
        head.body().more = true;
        http::serializer<true, http::buffer_body> writer(head);
        auto stopped =
            driver.run([&](auto handler) { http::async_write_header(*stream, writer, std::move(handler)); }, ec, abort);
        if (stopped) {
            close();
            return stoppedFailure(*stopped, false);
        }
        if (ec) return broken(FailureKind::Send, "write: " + ec.message(), false);
        std::vector<char> chunk(kUploadChunk);
        std::uint64_t done = 0;
        for (;;) {
            ssize_t got = ::read(request.body_fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return broken(FailureKind::BodySource, "read request body: " + errno_text(errno), false);
            if (got == 0 && request.body_size && done < *request.body_size) {
                return broken(FailureKind::BodySource, "read request body: unexpected end of file", false);
            }
            head.body().data = got > 0 ? chunk.data() : nullptr;
            head.body().size = static_cast<std::size_t>(got);
            head.body().more = got > 0;
            // Writes until the serializer needs the next buffer (need_buffer) or is done.
            stopped =
                driver.run([&](auto handler) { http::async_write(*stream, writer, std::move(handler)); }, ec, abort);
            if (stopped) {
                close();
                return stoppedFailure(*stopped, false);
            }
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return broken(FailureKind::Send, "write: " + ec.message(), false);
            done += static_cast<std::uint64_t>(got);
            if (request.progress && got > 0) request.progress(done, request.body_size.value_or(0));
            if (got == 0 || writer.is_done()) break;
        }
    }

    // --- the answer
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    auto stopped = driver.run(
        [&](auto handler) { http::async_read_header(*stream, buffer, parser, std::move(handler)); }, ec, abort);
    if (stopped) {
        close();
        return stoppedFailure(*stopped, true);
    }
    received_any = buffer.size() > 0 || parser.got_some();
    if (ec) {
        if (ec == http::error::end_of_stream || ec == detail::asio::error::eof) {
            return broken(FailureKind::Receive, "EOF", true);
        }
        return broken(FailureKind::Receive, "read: " + ec.message(), true);
    }
    received_any = true;
    Response response;
    {
        const auto& message = parser.get();
        response.status = static_cast<int>(message.result_int());
        response.reason = std::string(message.reason());
        for (const auto& field : message) {
            response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
    }
    auto brokenBody = [this](FailureKind kind, const std::string& what) {
        close();
        return std::unexpected(Failure{kind, Error(what), true, true});
    };
    // Not zeroed: a small answer touches only the pages it fills.
    auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
    bool cut = false;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.get();
        parser.get().body().size = kReadChunk;
        // One read of the socket per step, so that the idle limit counts from
        // the last byte received, not from the start of the body.
        stopped = driver.run([&](auto handler) { http::async_read_some(*stream, buffer, parser, std::move(handler)); },
                             ec, abort);
        if (stopped) {
            close();
            return std::unexpected(Failure{*stopped, driver.stoppedError(*stopped), true, true});
        }
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            if (ec == http::error::partial_message || ec == detail::asio::error::eof) {
                return brokenBody(FailureKind::Receive, "unexpected EOF");
            }
            return brokenBody(FailureKind::Receive, "read: " + ec.message());
        }
        std::size_t got = kReadChunk - parser.get().body().size;
        std::size_t room = limits.max_body - response.body.size();
        if (got > room) {
            if (limits.fail_on_overflow) {
                return brokenBody(FailureKind::TooLarge,
                                  fmt::format("response body larger than {} bytes", limits.max_body));
            }
            response.body.append(chunk.get(), room);
            cut = true;
            break;
        }
        response.body.append(chunk.get(), got);
    }
    response.truncated = cut;
    if (cut || !parser.get().keep_alive()) close();
    return response;
}

namespace detail {

ConnectionState* connectionNew(const Endpoint& endpoint) { return new ConnectionState(endpoint); }
void connectionDelete(ConnectionState* state) { delete state; }
NetResult<Response> connectionSend(ConnectionState& state, const Request& request, const Limits& limits) {
    return state.send(request, limits);
}
void connectionClose(ConnectionState& state) { state.close(); }
std::size_t connectionCount(const ConnectionState& state) { return state.connects; }

}  // namespace detail

}  // namespace zun::net
