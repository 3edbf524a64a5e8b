#pragma once

// zun_net: the one network stack of zun (Boost.Beast + Asio + OpenSSL behind
// this header). One connection type over a unix socket, TCP or TLS; HTTP/1.1
// exchanges on one kept connection; and a websocket client over the same
// three stream kinds. No Boost header is included here: the Beast code lives
// in src/net/*.cpp only.
//
// Threads: a Connection is used by one thread at a time. A WebSocket may be
// read by one thread and written by others at the same time (see there).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zun::net {

// How the peer of a TLS connection is checked and who we are to it. There is
// no way to switch the check off.
struct TlsSettings {
    // PEM file of trusted CA certificates, or of the server's own certificate
    // (a certificate that is not a CA is pinned: the peer must present exactly
    // it, whatever names it carries). Empty: the system's CA store, and the
    // server's certificate must name the host.
    std::string ca_file;
    // PEM file of the server's own certificate(s): when set, the peer must
    // present exactly one of them (within its validity dates); no CA and no
    // host name is consulted, and `ca_file` is not used.
    std::string pinned_file;
    // Our client certificate and its key (PEM); both empty for none.
    std::string client_cert_file;
    std::string client_key_file;
    // Name sent as SNI and checked in the certificate; empty: the host.
    std::string server_name;
};

// Where a connection goes.
struct Endpoint {
    enum class Kind { Unix, Tcp, Tls };
    Kind kind = Kind::Tcp;
    std::string socket_path;  // Unix
    std::string host;         // Tcp, Tls (a name, an IPv4 address or an IPv6 address without brackets)
    std::uint16_t port = 0;   // Tcp, Tls
    TlsSettings tls;          // Tls

    static Endpoint Unix(std::string path);
    static Endpoint Tcp(std::string host, std::uint16_t port);
    static Endpoint Tls(std::string host, std::uint16_t port, TlsSettings tls = {});

    // The value of a Host header for this endpoint ("localhost" for a socket).
    std::string HostHeader() const;
};

// An absolute http(s)/ws(s) URL taken apart.
struct URL {
    std::string scheme;      // lower case
    std::string host;        // without IPv6 brackets
    std::uint16_t port = 0;  // the scheme's default when absent
    std::string path;        // as written (escaped), "" when absent
    std::string query;       // without "?", as written

    bool secure() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute URL with scheme http, https, ws or wss. Errors read like
// Go's: `parse "<url>": <reason>`.
Result<URL> ParseURL(std::string_view text);

// The endpoint for a parsed URL: Tcp for http/ws, Tls (with `tls`) for https/wss.
Endpoint EndpointFor(const URL& url, TlsSettings tls = {});

// Percent-escaping as Go's net/url does it: a path segment (keeps
// unreserved characters and "/"), and a query component ("+" for blanks).
std::string EscapePath(std::string_view text);
std::string EscapeQuery(std::string_view text);

struct Header {
    std::string name;
    std::string value;
};

// Called with the body bytes sent so far and the total (0 when unknown).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Request {
    std::string method = "GET";
    std::string target = "/";     // path and query, already escaped
    std::vector<Header> headers;  // Host is added unless given

    // The body: nothing, bytes in memory, or a stream read from a descriptor.
    // A streamed body with a known size goes with Content-Length, otherwise
    // chunked. A streamed body cannot be replayed, so it is never retried.
    std::optional<std::string> body;
    int body_fd = -1;
    std::optional<std::uint64_t> body_size;
    Progress progress;  // streamed bodies only
};

struct Response {
    int status = 0;
    std::string reason;
    std::vector<Header> headers;
    std::string body;
    bool truncated = false;  // the body went past Limits::max_body and was cut there

    // The first header named `name` (any case), or "".
    std::string header(std::string_view name) const;
};

struct Limits {
    // Time limit of one whole exchange (connect, send, answer); none when 0.
    std::chrono::milliseconds timeout{0};
    // Time limit of reaching the peer (dial, TLS handshake); none when 0.
    std::chrono::milliseconds connect_timeout{0};
    // Longest time the peer may go without taking or giving a byte once
    // connected (a peer that accepts and never answers); none when 0.
    std::chrono::milliseconds idle_timeout{0};
    // Checked at least every 50 ms while waiting; true aborts the exchange.
    std::function<bool()> cancelled;
    // Longest response body kept. A longer one is cut there and the
    // connection closed; with fail_on_overflow the exchange fails instead.
    std::size_t max_body = std::size_t(64) << 20;
    bool fail_on_overflow = false;
};

// How an exchange failed. The error's text is the cause alone ("connect:
// connection refused", "context canceled", "timeout", ...); callers add the
// method and URL in the manner they need.
enum class FailureKind {
    Connect,     // the peer could not be reached (dial, TLS handshake)
    Send,        // the request could not be written
    Receive,     // the answer broke off or was malformed
    Timeout,     // Limits::timeout passed
    Cancelled,   // Limits::cancelled said so
    BodySource,  // reading the streamed body's descriptor failed
    TooLarge,    // fail_on_overflow and the body went past max_body
};

struct Failure {
    FailureKind kind;
    Error error;
    // Whether the request was written whole (the peer may have acted on it).
    bool request_sent = false;
    // Whether the answer's status line and headers had arrived.
    bool head_received = false;
};

template <class T>
using NetResult = std::expected<T, Failure>;

// One HTTP/1.1 connection, opened on the first exchange and kept between
// exchanges. When the peer has closed it in between, it is opened again (an
// in-memory request is sent again if a kept connection breaks before any
// answer; a streamed one is not).
class Connection {
public:
    explicit Connection(Endpoint endpoint);
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Endpoint& endpoint() const;

    // One exchange. Any HTTP status is a response.
    NetResult<Response> Send(const Request& request, const Limits& limits = {});

    // Closes the kept connection (the next exchange opens a new one).
    void Close();

    // How many times a connection was opened (for tests and diagnostics).
    std::size_t ConnectCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A websocket client connection.
//
// There is no background thread: every call drives the connection on the
// caller's thread (pings are answered during any call), and at most one
// received message is held until it is read, so a reader that stops reading
// holds the peer back instead of filling memory. A reader that prefers
// poll(2) waits on WaitHandle() together with its other descriptors and then
// calls TryRead/TryReadInto.
//
// Threads: every call is safe to make from any thread; Read/TryRead may run
// on one thread while Write, Ping and Close run on others.
class WebSocket {
public:
    enum class Kind { Text, Binary, Closed };

    struct Message {
        Kind kind = Kind::Binary;
        std::string data;  // the payload; for Closed the close reason text
        // Closed only: the peer's close code (1000 normal ...), 0 when the
        // peer ended the stream without a close frame (a normal end too).
        int close_code = 0;
    };

    struct Options {
        std::vector<Header> headers;                     // extra handshake headers
        std::chrono::milliseconds handshake_timeout{0};  // connect + upgrade; none when 0
        std::function<bool()> cancelled;                 // checked during the handshake
        std::size_t max_message = std::size_t(64) << 20;
    };

    // Connects to `endpoint` and upgrades `target` (path and query). A refused
    // upgrade fails with the HTTP status and the answer's body in the text.
    static NetResult<WebSocket> Connect(const Endpoint& endpoint, const std::string& target, const Options& options);
    static NetResult<WebSocket> Connect(const Endpoint& endpoint, const std::string& target);

    WebSocket();  // not connected; every call fails
    ~WebSocket();
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The next message, waiting for it (up to `timeout` when given; then
    // nullopt). After the end, every call gives the Closed message again. A
    // broken connection (reset, TLS failure) is an error.
    Result<std::optional<Message>> Read(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // The next message when one is waiting, else nullopt; never blocks.
    Result<std::optional<Message>> TryRead();

    // Like TryRead, into `message` (its buffer is reused): true when a
    // message (or the end) was stored there.
    Result<bool> TryReadInto(Message& message);

    // A descriptor that poll(2) reports readable while a message (or the end)
    // is waiting for TryRead/Read, or while a frame of Send() can go on.
    // Owned by the WebSocket.
    int WaitHandle() const;

    // Sends one frame and returns when it has been written.
    Status Write(std::string_view data, Kind kind = Kind::Binary);
    Status WriteText(std::string_view data) { return Write(data, Kind::Text); }
    // Starts one frame (the data is copied) and returns without waiting for
    // it to be written; Sending() tells when it is out. Fails while the
    // previous frame of Send() is still going out, and with the failure of
    // that previous frame.
    Status Send(std::string_view data, Kind kind = Kind::Binary);
    // Whether the frame of Send() is still going out (moving it on meanwhile);
    // its failure is the error.
    Result<bool> Sending();
    Status Ping(std::string_view payload = {});

    // Sends a close frame (normal closure by default) and returns when it has
    // been written; the reader then sees Closed once the peer answers. Closing
    // twice, or after the peer closed, is no error.
    Status Close(int code = 1000, std::string_view reason = {});

    // Whether the connection is up and not yet closed by either side.
    bool IsOpen() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zun::net
