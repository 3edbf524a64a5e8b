#pragma once

// A small HTTP/1.1 server for the transport tests: listens on a unix socket
// in a fresh temporary directory (or on a loopback TCP port), answers each
// request from a handler and records what it received. Connections are kept
// open between requests (each served by its own thread), as a daemon does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zun::incus::testing {

struct Request {
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
    std::string path() const { return target.substr(0, target.find('?')); }
};

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra "Name: value" lines
};

inline Reply json(int status, std::string body) { return Reply{status, std::move(body), {"Content-Type: application/json"}}; }
inline Reply sync(const std::string& metadata) {
    return json(200, R"({"type":"sync","status":"Success","status_code":200,"operation":"","error_code":0,"error":"","metadata":)" +
                         metadata + "}");
}
inline Reply errorEnvelope(int code, const std::string& text) {
    return json(code, R"({"type":"error","status":"","status_code":0,"operation":"","error_code":)" + std::to_string(code) +
                          R"(,"error":")" + text + R"(","metadata":null})");
}
inline Reply async(const std::string& id) {
    return json(202, R"({"type":"async","status":"Operation created","status_code":100,"operation":"/1.0/operations/)" + id +
                         R"(","error_code":0,"error":"","metadata":{"id":")" + id +
                         R"(","class":"task","status":"Running","status_code":103,"err":""}})");
}
// The wait endpoint's answer for an operation that ended.
inline Reply operationDone(const std::string& id, int code, const std::string& status, const std::string& err) {
    return sync(R"({"id":")" + id + R"(","class":"task","status":")" + status + R"(","status_code":)" + std::to_string(code) +
                R"(,"err":")" + err + R"("})");
}

class Server {
public:
    using Handler = std::function<Reply(const Request&)>;

    // Listens on <temporary directory>/unix.socket.
    explicit Server(Handler handler) : handler_(std::move(handler)) {
        char dir[] = "/tmp/incus-test-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        socket_path_ = dir_ + "/unix.socket";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket_path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
        start();
    }

    // Listens on 127.0.0.1 at a free port.
    struct Tcp {};
    Server(Tcp, Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        start();
    }

    ~Server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& worker : workers_) worker.join();
        ::close(listener_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& socketPath() const { return socket_path_; }
    const std::string& dir() const { return dir_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // How many connections clients opened.
    int connections() const { return connections_.load(); }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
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
    void start() {
        ::listen(listener_, 16);
        thread_ = std::thread([this] { serve(); });
    }

    void serve() {
        while (!stop_) {
            pollfd watch{listener_, POLLIN, 0};
            if (::poll(&watch, 1, 20) <= 0) continue;
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++connections_;
            {
                std::lock_guard lock(mutex_);
                open_.push_back(connection);
            }
            workers_.emplace_back([this, connection] { converse(connection); });
        }
    }

    void converse(int connection) {
        std::string pending;
        for (;;) {
            Request request;
            if (!readRequest(connection, request, pending)) break;
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // One request at a time across connections, as the handlers expect.
            {
                std::lock_guard lock(handler_mutex_);
                reply = handler_(request);
            }
            if (!writeReply(connection, reply)) break;
        }
        std::lock_guard lock(mutex_);
        ::close(connection);
        open_.erase(std::find(open_.begin(), open_.end(), connection));
    }

    static bool readMore(int fd, std::string& buffer) {
        char chunk[65536];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    static std::string lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    static bool readRequest(int fd, Request& request, std::string& buffer) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(fd, buffer)) return false;
        }
        std::string head = buffer.substr(0, end);
        std::string rest = buffer.substr(end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto space1 = first.find(' ');
        auto space2 = first.rfind(' ');
        request.method = first.substr(0, space1);
        request.target = first.substr(space1 + 1, space2 - space1 - 1);
        while (line_end != std::string::npos) {
            std::size_t next = head.find("\r\n", line_end + 2);
            std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers[lower(line.substr(0, colon))] = value;
            }
            line_end = next;
        }
        if (request.header("transfer-encoding") == "chunked") {
            for (;;) {
                std::size_t size_end;
                while ((size_end = rest.find("\r\n")) == std::string::npos) {
                    if (!readMore(fd, rest)) return false;
                }
                std::size_t size = std::stoul(rest.substr(0, size_end), nullptr, 16);
                while (rest.size() < size_end + 2 + size + 2) {
                    if (!readMore(fd, rest)) return false;
                }
                request.body += rest.substr(size_end + 2, size);
                rest.erase(0, size_end + 2 + size + 2);
                if (size == 0) break;
            }
        } else {
            std::size_t length = request.hasHeader("content-length") ? std::stoul(request.header("content-length")) : 0;
            while (rest.size() < length) {
                if (!readMore(fd, rest)) return false;
            }
            request.body = rest.substr(0, length);
            rest.erase(0, length);
        }
        buffer = std::move(rest);
        return true;
    }

    static bool writeReply(int fd, const Reply& reply) {
        std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
        for (const auto& line : reply.headers) text += line + "\r\n";
        text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    Handler handler_;
    std::string dir_;
    std::string socket_path_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    std::mutex handler_mutex_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace zun::incus::testing
