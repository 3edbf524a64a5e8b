#pragma once

// The client of the Incus daemon: built from connection settings (a unix
// socket, or a URL with certificate settings), one kept connection for all
// the requests of a command (zun_net), the daemon's response envelope and
// the wait for background operations. It returns values and errors only: it
// never prints and reads neither zun.yaml, the working directory nor the
// terminal. The line shown for a transport failure is built by
// TransportFailureLine() and printed by the command layer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "net/net.hpp"

namespace zun::incus {

// How long a request may wait for the daemon.
struct TimeLimits {
    // Reaching the daemon (connect, TLS handshake).
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // The daemon taking or giving no byte, in any request.
    std::chrono::milliseconds idle{std::chrono::seconds(30)};
    // The whole exchange of a request answered by an envelope (no stream).
    std::chrono::milliseconds answer{std::chrono::seconds(60)};
    // What the operation wait endpoint is asked to wait at most before it
    // answers; a longer operation is waited for again. Below `idle`.
    std::chrono::seconds operation_wait{20};
};

// How to reach the daemon.
struct Settings {
    // "unix": every connection goes to `socket`, whatever `url` names (only
    // its path is used). "http": the host of `url`, plain HTTP or TLS as its
    // scheme says. Any other type: the "http" way, with UnsupportedType() set
    // (the caller prints "Unsupported incus type").
    std::string type = "unix";
    std::string socket;
    std::string url = "http://localhost";
    // For https URLs: the daemon's certificate or CA (empty: the system CAs)
    // and our client certificate and key.
    net::TlsSettings tls;
    TimeLimits limits;
};

// Every REST answer of the daemon.
struct Envelope {
    std::string type;  // "sync", "async" or "error"
    std::string status;
    std::int64_t status_code = 0;
    std::string operation;
    std::int64_t error_code = 0;
    std::string error;
    nlohmann::json metadata;  // null when absent; decoded on demand
};

// A background operation as an async answer or the wait endpoint carries it.
struct Operation {
    std::string id;
    std::string status;
    std::int64_t status_code = 0;
    std::string err;
    nlohmann::json metadata;
};

// Where a REST exchange (DoRequest, GET) broke. The error returned keeps one
// of these as its cause; its own text is the cause's text alone (for
// instance `Get "http://localhost/1.0": dial unix /x: connect: ...`).
inline const Error ErrJoinURL = Error::sentinel("error joining URL path");
inline const Error ErrCreateRequest = Error::sentinel("error creating request");
inline const Error ErrSendRequest = Error::sentinel("error sending request");
inline const Error ErrReadResponse = Error::sentinel("error reading response");
inline const Error ErrUnmarshalResponse = Error::sentinel("error unmarshalling response");

// The unstyled line shown for a transport failure ("error sending
// request <cause>", ...) when `error` (or an error it wraps) is one; else
// nullopt.
std::optional<std::string> TransportFailureLine(const Error& error);

// --- raw exchanges (files, images)

// Called with the bytes sent so far and the total (0 if unknown).
using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct RawRequest {
    std::string method = "GET";
    std::vector<std::string> path;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // in-memory body
    int upload_fd = -1;                // or a body streamed from this descriptor
    std::uint64_t upload_size = 0;     // its length
    TransferProgress upload_progress;
    // The answer is a stream (a file, an upload's answer, an operation's
    // end): only the connect and idle limits apply, not the whole
    // exchange's.
    bool streamed = false;
    // The longest answer taken; 0: kMaxAnswer, or kMaxStream when streamed.
    std::size_t max_body = 0;
};

// The longest answers taken by default: an envelope (an instance, a state,
// an operation: some kilobytes) and a stream (a file pulled).
inline constexpr std::size_t kMaxAnswer = std::size_t(4) << 20;
inline constexpr std::size_t kMaxStream = std::size_t(1) << 30;

struct RawResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The value of the first header `name` (any case), or "".
    std::string header(std::string_view name) const;
};

class Client {
public:
    explicit Client(Settings settings);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Settings& settings() const { return settings_; }

    // The type was neither "unix" nor "http": the "http" way is used.
    bool UnsupportedType() const { return settings_.type != "unix" && settings_.type != "http"; }

    // --- REST calls

    // Sends one request (Content-Type application/json, the payload as JSON
    // body when given). An error envelope fails with "API error
    // <error_code>: <error>"; an async answer is waited for and its failure
    // returned. On success returns the daemon's first answer.
    Result<Envelope> DoRequest(std::string_view method, const std::vector<std::string>& path,
                               const std::optional<nlohmann::ordered_json>& payload = std::nullopt);

    // Waits for an async answer's operation to end; fails as Wait does.
    using OperationWaiter = std::function<Result<Operation>(const Operation&)>;

    // DoRequest with the wait for the operation done by `wait` (for instance
    // on an event stream opened before the request).
    Result<Envelope> DoRequest(std::string_view method, const std::vector<std::string>& path,
                               const std::optional<nlohmann::ordered_json>& payload, const OperationWaiter& wait);

    // GET of URL joined with `path`, decoded; the envelope's type is not
    // looked at, so a daemon error is a successful call with type "error".
    Result<Envelope> GET(const std::vector<std::string>& path);

    // --- the client-library style calls (files, images)

    // Checks once per client that the daemon answers GET /1.0 (and that the
    // type is "unix" or "http": else "unsupported incus connection type:
    // <type>").
    Status Connect();

    // One exchange; transport failures only (any HTTP status is a response).
    Result<RawResponse> Raw(const RawRequest& request);

    // A request whose answer is an envelope: a daemon error fails with its
    // error text; an async answer gives the operation, not yet waited for.
    Result<Envelope> Query(std::string_view method, const std::vector<std::string>& path,
                           const std::optional<nlohmann::ordered_json>& payload = std::nullopt);

    // Waits for the background operation to end. Fails with "operation wait
    // failed: ...", "operation failed: <err>" or "operation failed with
    // status: <status>".
    Result<Operation> Wait(const Operation& operation);

    // A websocket to the daemon (path joined like a request's), e.g. an
    // operation's websocket or the events stream.
    Result<net::WebSocket> WebSocket(const std::vector<std::string>& path,
                                     const std::vector<std::pair<std::string, std::string>>& query = {});

private:
    std::expected<RawResponse, Error> perform(const RawRequest& request, const Error*& stage);
    Result<Envelope> get(RawRequest request);
    // The socket path, or the URL: where the daemon was asked.
    std::string daemonName() const;

    Settings settings_;
    std::unique_ptr<net::Connection> connection_;  // made on first use
    bool connected_ = false;
};

// Type "unix" or "http": a client, once the daemon has answered GET /1.0
// (else the transport's or the daemon's error); any other type:
// "unsupported incus connection type: <type>".
Result<Client> Connect(const Settings& settings);

// `metadata` of the envelope decoded into T; an absent metadata gives T{}.
template <class T>
Result<T> DecodeMetadata(const Envelope& envelope) {
    if (envelope.metadata.is_null()) return T{};
    try {
        return envelope.metadata.get<T>();
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
}

// The operation record carried in `metadata`.
Result<Operation> DecodeOperation(const nlohmann::json& metadata);

// The request URL: `base` with the segments of `path` joined onto its path by
// single slashes, then `query` appended (names and values escaped). A
// segment that starts with "/" is a route ("/1.0/instances/"), cleaned as a
// file path; any other is a name, escaped into exactly one segment (a "/"
// or ".." in it never reaches another resource). An empty name is an error.
Result<std::string> JoinURL(const std::string& base, const std::vector<std::string>& path,
                            const std::vector<std::pair<std::string, std::string>>& query = {});

// `name` percent-escaped as one path segment: everything but letters,
// digits and "-_.~" is escaped, and so are the dots of "." and "..".
std::string EscapeSegment(std::string_view name);

// The daemon's error text of a non-success raw answer (the envelope's
// `error`, else the HTTP status).
Error ResponseError(const RawResponse& response);

// The response envelope from a body.
Result<Envelope> DecodeEnvelope(std::string_view body);

}  // namespace zun::incus
