#pragma once

// REST transport to the Incus daemon: one request per call on a fresh
// connection, the daemon's response envelope, and the wait for background
// operations. Connect() gives the same transport as a small client-library
// style connection for files and images.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "config/zunconf.hpp"

namespace zun::incus {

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

// How requests reach the daemon, decided from the connection settings.
struct Client {
    enum class Kind { Unix, Default };
    Kind kind = Kind::Default;
    std::string socket;  // Unix: every connection goes here, whatever the URL names
};

// Type "unix": a client dialling Socket; "http": the default client; any other
// type prints "Unsupported incus type" on standard output and gives the
// default client. No client has a time-out.
Client NewClient(const config::ZunIncus& settings);

// Sends one request to URL joined with `path` (Content-Type
// application/json, the payload as JSON body when given). An error envelope
// fails with "API error <status_code>: <error>"; an async answer is waited
// for and its failure returned. Transport failures print one unstyled line on
// standard error ("error sending request <cause>", ...). On success returns
// the daemon's first answer.
Result<Envelope> DoRequest(const config::ZunIncus& settings, std::string_view method,
                           const std::vector<std::string>& path,
                           const std::optional<nlohmann::ordered_json>& payload = std::nullopt);

// GET of URL joined with `path`, decoded; the envelope's type is not looked
// at, so a daemon error is a successful call with type "error".
Result<Envelope> GET(const config::ZunIncus& settings, const std::vector<std::string>& path);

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

// The request URL: `base` with the segments joined onto its path by single
// slashes and cleaned, then `query` appended (names and values escaped).
Result<std::string> JoinURL(const std::string& base, const std::vector<std::string>& path,
                            const std::vector<std::pair<std::string, std::string>>& query = {});

// --- connection for files and images ---------------------------------------

// Called with the bytes sent or received so far and the total (0 if unknown).
using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A raw exchange with the daemon.
struct RawRequest {
    std::string method = "GET";
    std::vector<std::string> path;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // in-memory body
    int upload_fd = -1;                // or a body streamed from this descriptor
    std::uint64_t upload_size = 0;     // its length
    TransferProgress upload_progress;
};

struct RawResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The value of the first header `name` (any case), or "".
    std::string header(std::string_view name) const;
};

// A connection to the daemon in the manner of the Incus client library:
// nothing is printed, a daemon error becomes an Error with the daemon's text.
class Connection {
public:
    explicit Connection(config::ZunIncus settings) : settings_(std::move(settings)) {}

    // One exchange; transport failures only (any HTTP status is a response).
    Result<RawResponse> Raw(const RawRequest& request) const;

    // A request whose answer is an envelope: a daemon error fails with its
    // error text; an async answer gives the operation, not yet waited for.
    Result<Envelope> Query(std::string_view method, const std::vector<std::string>& path,
                           const std::optional<nlohmann::ordered_json>& payload = std::nullopt) const;

    // Waits for the background operation to end. Fails with "operation wait
    // failed: ...", "operation failed: <err>" or "operation failed with
    // status: <status>".
    Result<Operation> Wait(const Operation& operation) const;

    const config::ZunIncus& settings() const { return settings_; }

private:
    config::ZunIncus settings_;
};

// Type "unix" or "http": a connection, once the daemon has answered GET /1.0
// (else the transport's or the daemon's error); any other type:
// "unsupported incus connection type: <type>".
Result<Connection> Connect(const config::ZunIncus& settings);

// The daemon's error text of a non-success raw answer (the envelope's
// `error`, else the HTTP status).
Error ResponseError(const RawResponse& response);

}  // namespace zun::incus
