#pragma once

// A client of Odoo's JSON-RPC endpoint: logs a user in to one database and
// reads records with search_read. Each call is one HTTP POST carrying a
// JSON-RPC 2.0 envelope.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "searchdomain/domain.hpp"

namespace zun::jsonrpc {

// Longest response body read; a longer one is cut there and fails to decode.
inline constexpr std::size_t maxResponseBytes = 33554432;

// The caller's handle on a running call: Cancel() (from any thread) aborts
// the HTTP exchange in flight and makes the call fail with "context canceled".
// Copies share one state.
class Context {
public:
    Context() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
    void Cancel() const noexcept { cancelled_->store(true); }
    bool Cancelled() const noexcept { return cancelled_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A decoded JSON value as Odoo sent it; objects keep their members sorted by name.
using JSON = nlohmann::json;
// One record of search_read: field name to value.
using Record = JSON::object_t;
// Zero records is an empty vector; as JSON the query output writes it as null.
using Records = std::vector<Record>;

class OdooJSON {
public:
    OdooJSON();
    ~OdooJSON();
    OdooJSON(OdooJSON&&) noexcept;
    OdooJSON& operator=(OdooJSON&&) noexcept;
    OdooJSON(const OdooJSON&) = delete;
    OdooJSON& operator=(const OdooJSON&) = delete;

    // The setters change only their own field; once the URL is built, later
    // changes of host, port or schema do not reach it.
    OdooJSON& WithHostname(std::string hostname);
    OdooJSON& WithPort(int port);
    OdooJSON& WithDatabase(std::string database);
    OdooJSON& WithUsername(std::string username);
    OdooJSON& WithPassword(std::string password);
    OdooJSON& WithSchema(std::string schema);
    // Time limit of one whole HTTP exchange (30 seconds unless set); it takes
    // effect when the HTTP client is created by the first call.
    OdooJSON& WithTimeout(std::chrono::milliseconds timeout);

    // Validates the settings and builds the endpoint URL and the HTTP client.
    Status genURL();

    // Authenticates and stores the user id.
    Status Login(const Context& ctx);

    // Reads records of model matching the domain, which is given either as
    // one parsed domain or as its elements (see searchdomain::DomainList).
    template <class... Domains>
    Result<Records> SearchRead(const Context& ctx, std::string_view model, std::int64_t offset, std::int64_t limit,
                               const std::vector<std::string>& fields, Domains&&... domains) {
        return searchRead(ctx, model, offset, limit, fields,
                          searchdomain::DomainList(std::forward<Domains>(domains)...));
    }

    // One JSON-RPC exchange: service, method and positional arguments.
    Result<JSON> Call(const Context& ctx, std::string_view service, std::string_view method,
                      const searchdomain::List& args);

    const std::string& hostname() const { return hostname_; }
    int port() const { return port_; }
    const std::string& schema() const { return schema_; }
    const std::string& database() const { return database_; }
    const std::string& username() const { return username_; }
    const std::string& url() const { return url_; }
    std::int64_t uid() const { return uid_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    struct httpClient;
    Result<std::unique_ptr<httpClient>> newHTTPClient(std::chrono::milliseconds timeout) const;

    Result<Records> searchRead(const Context& ctx, std::string_view model, std::int64_t offset, std::int64_t limit,
                               const std::vector<std::string>& fields, searchdomain::List domain);
    Result<std::string> post(const Context& ctx, const std::string& body);

    std::string hostname_ = "localhost";
    int port_ = 8069;
    std::string schema_ = "http";
    std::string database_ = "odoo";
    std::string username_ = "odoo";
    std::string password_;
    std::string url_;
    std::int64_t uid_ = 0;
    std::chrono::milliseconds timeout_ = std::chrono::seconds(30);
    std::unique_ptr<httpClient> client_;
};

// A client for localhost:8069 over http, database and user "odoo", no password.
OdooJSON NewOdoo();

// The JSON-RPC 2.0 request body of one call, with a fresh request id.
Result<std::string> encodeClientRequest(std::string_view service, std::string_view method,
                                        const searchdomain::List& args);

// Decodes a response body: the result, the server's error as an error, or
// "result is null".
Result<JSON> decodeClientResponse(std::string_view body);

// The kind of a JSON value as named in error messages ("boolean", "array"...).
std::string_view kindName(const JSON& value);

}  // namespace zun::jsonrpc
