#pragma once

// The daemon's side of the incus tests: the REST answers (envelopes,
// operations) and a server that answers each request from a handler and
// records what it received, on the tests' one HTTP server
// (test_http_server.hpp). Connections are kept open between requests, as a
// daemon does.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "incus/transport.hpp"
#include "test_http_server.hpp"

namespace zun::incus::testing {

using Request = zun::testing::HttpRequest;

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra "Name: value" lines
};

inline Reply json(int status, std::string body) {
    return Reply{status, std::move(body), {"Content-Type: application/json"}};
}
inline Reply sync(const std::string& metadata) {
    return json(
        200,
        R"({"type":"sync","status":"Success","status_code":200,"operation":"","error_code":0,"error":"","metadata":)" +
            metadata + "}");
}
inline Reply errorEnvelope(int code, const std::string& text) {
    return json(code, R"({"type":"error","status":"","status_code":0,"operation":"","error_code":)" +
                          std::to_string(code) + R"(,"error":")" + text + R"(","metadata":null})");
}
inline Reply async(const std::string& id) {
    return json(202, R"({"type":"async","status":"Operation created","status_code":100,"operation":"/1.0/operations/)" +
                         id + R"(","error_code":0,"error":"","metadata":{"id":")" + id +
                         R"(","class":"task","status":"Running","status_code":103,"err":""}})");
}
// The wait endpoint's answer for an operation that ended.
inline Reply operationDone(const std::string& id, int code, const std::string& status, const std::string& err) {
    return sync(R"({"id":")" + id + R"(","class":"task","status":")" + status + R"(","status_code":)" +
                std::to_string(code) + R"(,"err":")" + err + R"("})");
}

class Server {
public:
    using Handler = std::function<Reply(const Request&)>;

    // Listens on <temporary directory>/unix.socket.
    explicit Server(Handler handler)
        : handler_(std::move(handler)),
          server_(zun::testing::Server::Unix([this](zun::testing::Peer& peer) { converse(peer); })) {}

    // Listens on 127.0.0.1 at a free port.
    struct Tcp {};
    Server(Tcp, Handler handler)
        : handler_(std::move(handler)),
          server_(zun::testing::Server::Tcp([this](zun::testing::Peer& peer) { converse(peer); })) {}

    // Listens on 127.0.0.1 at a free port, TLS with `tls`.
    Server(zun::testing::Server::Tls tls, Handler handler)
        : handler_(std::move(handler)),
          server_(zun::testing::Server::Tcp([this](zun::testing::Peer& peer) { converse(peer); }, std::move(tls))) {}
    std::uint16_t port() const { return static_cast<std::uint16_t>(server_->port()); }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& socketPath() const { return server_->socketPath(); }
    const std::string& dir() const { return server_->dir(); }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    // How many connections clients opened.
    int connections() const { return server_->connections(); }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Serves the event stream: an upgrade of /1.0/events is accepted and the
    // connection gets every Emit()ed event until the client closes it.
    void EnableEvents() { events_enabled_ = true; }

    // One event (a text frame) to every open event stream.
    void Emit(const std::string& event) {
        std::lock_guard lock(events_mutex_);
        for (auto* peer : subscribers_) zun::testing::writeFrame(*peer, 1, event);
    }

    // Ends every open event stream with a close frame.
    void CloseEvents() {
        std::lock_guard lock(events_mutex_);
        for (auto* peer : subscribers_) zun::testing::writeFrame(*peer, 8, "");
    }

    // The requests without the GET /1.0 a connection sends first.
    std::vector<Request> apiRequests() const {
        std::vector<Request> kept;
        for (auto& request : requests()) {
            if (!(request.method == "GET" && request.target == "/1.0")) kept.push_back(request);
        }
        return kept;
    }

private:
    void converse(zun::testing::Peer& peer) {
        for (;;) {
            Request request;
            if (!zun::testing::readRequest(peer, request)) return;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (events_enabled_ && request.path() == "/1.0/events" && request.hasHeader("upgrade")) {
                streamEvents(peer, request);
                return;
            }
            Reply reply;
            // One request at a time across connections, as the handlers expect.
            {
                std::lock_guard lock(handler_mutex_);
                reply = handler_(request);
            }
            if (!peer.write(zun::testing::httpReply(reply.status, reply.body, reply.headers))) return;
        }
    }

    void streamEvents(zun::testing::Peer& peer, const Request& request) {
        {
            std::lock_guard lock(events_mutex_);
            if (!zun::testing::acceptWebsocket(peer, request)) return;
            subscribers_.push_back(&peer);
        }
        zun::testing::Frame frame;
        while (zun::testing::readFrame(peer, frame) && frame.opcode != 8) {
        }
        std::lock_guard lock(events_mutex_);
        subscribers_.erase(std::find(subscribers_.begin(), subscribers_.end(), &peer));
    }

    Handler handler_;
    std::atomic<bool> events_enabled_{false};
    std::mutex events_mutex_;
    std::vector<zun::testing::Peer*> subscribers_;
    std::mutex handler_mutex_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::unique_ptr<zun::testing::Server> server_;  // last: it stops before the rest goes
};

// Client settings that reach `server` over its unix socket.
inline Settings unixSettings(const Server& server) {
    return Settings{"unix", server.socketPath(), "http://localhost", {}, {}};
}

}  // namespace zun::incus::testing
