// A minimal HTTP/1.1 server on a loopback port for tests of downloads: one
// connection at a time, fixed responses chosen by request path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

namespace zun::test {

// The constructor opens the listening socket and starts the thread running serve; the destructor
// ends both. The thread holds a pointer to the object, so the object must stay where it was built.
class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // sin_port stays zero, which makes the kernel pick a free port. getsockname reads the
        // choice back into the same structure.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, since serve reads listener_ and routes_ from the new thread.
        thread_ = std::thread([this] { serve(); });
    }
    // On Linux the shutdown wakes a blocked accept4, so serve returns and the join can finish. A
    // connection being served at that moment is finished first.
    ~LoopbackServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers. If the peer stops earlier, the
            // lookup goes on with what has arrived.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters
            // from index 4. With no space at all the arithmetic wraps round and yields the whole
            // request.
            const auto first_space = request.find(' ');
            const auto second_space = request.find(' ', first_space + 1);
            std::string path = request.substr(first_space + 1, second_space - first_space - 1);
            auto found = routes_.find(path);
            std::string response = found != routes_.end()
                                       ? found->second
                                       : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
            ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            // Reads until the client closes. Closing a TCP socket with unread input can send a
            // reset, which may cost the client the end of the response.
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(client);
        }
    }

    // Keys are request paths; values are complete responses, status line and headers included,
    // sent as they stand.
    std::map<std::string, std::string> routes_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A 200 answer with `body`.
inline std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A port on 127.0.0.1 that was free a moment ago: nothing listens there.
inline int unusedLoopbackPort() {
    // The port number must be read back before the close, because it belongs to the bound socket.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

}  // namespace zun::test
