#pragma once

// The HTTP server of the tests, written on plain sockets and OpenSSL (not on
// zun_net, which it tests): a listener on a unix socket in a fresh temporary
// directory or on a loopback TCP port, optionally TLS, each connection served
// on its own thread by a test-supplied function with a small I/O object
// (Peer). Request reading, replies, certificates and the server side of
// websockets are here too. incus_test_server.hpp serves the daemon's REST
// answers through it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zun::testing {

// One accepted connection, plain or TLS.
class Peer {
public:
    Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    // Some bytes (appended to `into`); false at the end or on failure.
    bool readMore(std::string& into) {
        char chunk[65536];
        long got = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) return false;
        into.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // Exactly n bytes from the buffer, reading more as needed.
    bool take(std::size_t n, std::string& out) {
        while (buffer_.size() < n) {
            if (!readMore(buffer_)) return false;
        }
        out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return true;
    }
    // One line ending in CRLF (without it).
    bool line(std::string& out) {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (!readMore(buffer_)) return false;
        }
        out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
    }
    bool write(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            long n = ssl_ != nullptr ? SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent))
                                     : ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

private:
    int fd_;
    SSL* ssl_;
    std::string buffer_;
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool chunked = false;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
    std::string path() const { return target.substr(0, target.find('?')); }
};

inline std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads one request (head and body, chunked or with a length).
inline bool readRequest(Peer& peer, HttpRequest& request) {
    std::string first;
    if (!peer.line(first)) return false;
    auto s1 = first.find(' ');
    auto s2 = first.rfind(' ');
    request.method = first.substr(0, s1);
    request.target = first.substr(s1 + 1, s2 - s1 - 1);
    for (;;) {
        std::string line;
        if (!peer.line(line)) return false;
        if (line.empty()) break;
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers[lowerCase(line.substr(0, colon))] = value;
    }
    if (lowerCase(request.header("transfer-encoding")) == "chunked") {
        request.chunked = true;
        for (;;) {
            std::string size_line;
            if (!peer.line(size_line)) return false;
            std::size_t size = std::stoul(size_line, nullptr, 16);
            std::string data;
            if (!peer.take(size + 2, data)) return false;
            request.body += data.substr(0, size);
            if (size == 0) break;
        }
    } else if (!request.header("content-length").empty()) {
        if (!peer.take(std::stoul(request.header("content-length")), request.body)) return false;
    }
    return true;
}

inline std::string httpReply(int status, const std::string& body, const std::vector<std::string>& headers = {}) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A certificate and key made with the openssl program, valid for
// 127.0.0.1 and "localhost"; `ca` makes it a CA certificate.
struct Certificate {
    std::string cert;
    std::string key;
};

inline Certificate makeCertificate(const std::string& dir, const std::string& name, bool ca) {
    Certificate made{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=" +
        name + " -keyout " + made.key + " -out " + made.cert + " -addext subjectAltName=IP:127.0.0.1,DNS:localhost" +
        (ca ? " -addext basicConstraints=critical,CA:TRUE" : " -addext basicConstraints=critical,CA:FALSE") +
        " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return made;
}

// A self-signed certificate for 127.0.0.1 and "localhost" whose validity
// ended a day ago (the openssl program cannot date one in the past).
inline Certificate makeExpiredCertificate(const std::string& dir, const std::string& name) {
    Certificate made{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("openssl: out of memory");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    bool written = X509_sign(cert, key, EVP_sha256()) > 0;
    if (std::FILE* out = std::fopen(made.cert.c_str(), "w")) {
        written = written && PEM_write_X509(out, cert) == 1;
        std::fclose(out);
    }
    if (std::FILE* out = std::fopen(made.key.c_str(), "w")) {
        written = written && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        std::fclose(out);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!written) throw std::runtime_error("cannot write the expired certificate");
    return made;
}

class Server {
public:
    using Handler = std::function<void(Peer&)>;

    struct Tls {
        Certificate certificate;
        std::string client_ca;  // when set, a client certificate signed by / equal to it is required
    };

    // On <fresh temporary directory>/unix.socket.
    static std::unique_ptr<Server> Unix(Handler handler) {
        return std::unique_ptr<Server>(new Server(true, std::move(handler), {}));
    }
    // On 127.0.0.1, plain or TLS.
    static std::unique_ptr<Server> Tcp(Handler handler, std::optional<Tls> tls = std::nullopt) {
        return std::unique_ptr<Server>(new Server(false, std::move(handler), std::move(tls)));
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
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    const std::string& socketPath() const { return path_; }
    const std::string& dir() const { return dir_; }  // of a unix socket's server
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Subject CN of the last client certificate seen ("" when none).
    std::string clientSubject() const {
        std::lock_guard lock(mutex_);
        return client_subject_;
    }

private:
    Server(bool unix_socket, Handler handler, std::optional<Tls> tls) : handler_(std::move(handler)) {
        if (unix_socket) {
            char dir[] = "/tmp/zun-test-server-XXXXXX";
            if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
            dir_ = dir;
            path_ = dir_ + "/unix.socket";
            listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            path_.copy(address.sun_path, sizeof address.sun_path - 1);
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                throw std::runtime_error("bind");
        } else {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                throw std::runtime_error("bind");
            socklen_t length = sizeof address;
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
        }
        if (tls) {
            ::signal(SIGPIPE, SIG_IGN);  // SSL_write to a client that went away
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_file(ctx_, tls->certificate.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, tls->certificate.key.c_str(), SSL_FILETYPE_PEM) != 1) {
                throw std::runtime_error("server certificate");
            }
            if (!tls->client_ca.empty()) {
                SSL_CTX_load_verify_locations(ctx_, tls->client_ca.c_str(), nullptr);
                SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            }
        }
        ::listen(listener_, 16);
        thread_ = std::thread([this] { serve(); });
    }

    void serve() {
        while (!stop_) {
            pollfd watch{listener_, POLLIN, 0};
            if (::poll(&watch, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { converse(fd); });
        }
    }

    // One connection, on its own thread: clients keep several open at once
    // (a kept HTTP connection beside websockets).
    void converse(int fd) {
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                ERR_clear_error();
                SSL_free(ssl);
                forget(fd);
                return;
            }
            if (X509* client = SSL_get1_peer_certificate(ssl)) {
                char name[256] = {};
                X509_NAME_get_text_by_NID(X509_get_subject_name(client), NID_commonName, name, sizeof name);
                std::lock_guard lock(mutex_);
                client_subject_ = name;
                X509_free(client);
            }
        }
        Peer peer(fd, ssl);
        handler_(peer);
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        forget(fd);
    }

    void forget(int fd) {
        std::lock_guard lock(mutex_);
        ::close(fd);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
    }

    Handler handler_;
    std::string dir_;
    std::string path_;
    int listener_ = -1;
    int port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;  // touched by the accepting thread, then the destructor
    std::vector<int> open_;
    mutable std::mutex mutex_;
    std::string client_subject_;
};

// --- a websocket server side, by hand (RFC 6455)

inline std::string websocketAccept(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64] = {};
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Answers the upgrade of a request already read.
inline bool acceptWebsocket(Peer& peer, const HttpRequest& request) {
    return peer.write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocketAccept(request.header("sec-websocket-key")) + "\r\n\r\n");
}

struct Frame {
    int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
};

// One frame from the client (masked, as clients must send them).
inline bool readFrame(Peer& peer, Frame& frame) {
    std::string head;
    if (!peer.take(2, head)) return false;
    frame.opcode = static_cast<unsigned char>(head[0]) & 0x0f;
    bool masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    std::string extra;
    if (length == 126) {
        if (!peer.take(2, extra)) return false;
        length = (static_cast<std::uint64_t>(static_cast<unsigned char>(extra[0])) << 8) |
                 static_cast<unsigned char>(extra[1]);
    } else if (length == 127) {
        if (!peer.take(8, extra)) return false;
        length = 0;
        for (char c : extra) length = (length << 8) | static_cast<unsigned char>(c);
    }
    std::string mask;
    if (masked && !peer.take(4, mask)) return false;
    if (!peer.take(length, frame.payload)) return false;
    if (masked) {
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
    }
    return masked;  // an unmasked client frame is a protocol error
}

// One frame to the client (unmasked, as servers send them).
inline bool writeFrame(Peer& peer, int opcode, const std::string& payload) {
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        out += static_cast<char>(126);
        out += static_cast<char>((payload.size() >> 8) & 0xff);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    return peer.write(out + payload);
}

}  // namespace zun::testing
