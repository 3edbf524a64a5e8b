#include "jsonrpc/odoo.hpp"

#include <cmath>

#include "net/net.hpp"

namespace zun::jsonrpc {

// One connection to the server, kept for the client's life so it is reused
// between calls.
struct OdooJSON::httpClient {
    explicit httpClient(net::Endpoint endpoint) : connection(std::move(endpoint)) {}
    net::Connection connection;
    std::string target;       // the endpoint's path
    std::string host_header;  // host:port as in the URL
};

OdooJSON::OdooJSON() = default;
OdooJSON::~OdooJSON() = default;
OdooJSON::OdooJSON(OdooJSON&&) noexcept = default;
OdooJSON& OdooJSON::operator=(OdooJSON&&) noexcept = default;

OdooJSON NewOdoo() { return OdooJSON(); }

OdooJSON& OdooJSON::WithHostname(std::string hostname) {
    hostname_ = std::move(hostname);
    return *this;
}
OdooJSON& OdooJSON::WithPort(int port) {
    port_ = port;
    return *this;
}
OdooJSON& OdooJSON::WithDatabase(std::string database) {
    database_ = std::move(database);
    return *this;
}
OdooJSON& OdooJSON::WithUsername(std::string username) {
    username_ = std::move(username);
    return *this;
}
OdooJSON& OdooJSON::WithPassword(std::string password) {
    password_ = std::move(password);
    return *this;
}
OdooJSON& OdooJSON::WithSchema(std::string schema) {
    schema_ = std::move(schema);
    return *this;
}
OdooJSON& OdooJSON::WithTimeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    return *this;
}

Status OdooJSON::genURL() {
    if (schema_ != "http" && schema_ != "https") return fail(Error("invalid schema: http or https"));
    if (port_ < 1 || port_ > 65535) return fail(Error("invalid port: 1-65535"));
    if (hostname_.empty() || hostname_.size() > 2048) return fail(Error("invalid hostname length: 1-2048"));
    // The client comes first, so a built URL always has a client to use.
    if (!client_) {
        auto client = newHTTPClient(timeout_);
        if (!client) return fail(client.error());
        client_ = std::move(*client);
    }
    url_ = fmt::format("{}://{}:{}/jsonrpc/", schema_, hostname_, port_);
    return {};
}

Result<std::unique_ptr<OdooJSON::httpClient>> OdooJSON::newHTTPClient(std::chrono::milliseconds) const {
    // No other address than the endpoint's is ever asked: redirects are not followed.
    net::Endpoint endpoint = schema_ == "https" ? net::Endpoint::Tls(hostname_, static_cast<std::uint16_t>(port_))
                                                : net::Endpoint::Tcp(hostname_, static_cast<std::uint16_t>(port_));
    auto client = std::make_unique<httpClient>(std::move(endpoint));
    client->target = "/jsonrpc/";
    client->host_header =
        (hostname_.find(':') != std::string::npos ? "[" + hostname_ + "]" : hostname_) + ":" + std::to_string(port_);
    return client;
}

// Sends body as a POST to url_ and returns the response body, at most
// maxResponseBytes of it (a longer one is cut there). The HTTP status is not
// looked at: Odoo reports failures inside the envelope. The whole exchange
// has the time limit; the context is looked at every 50 ms at least.
Result<std::string> OdooJSON::post(const Context& ctx, const std::string& body) {
    auto transportError = [this](std::string_view what) { return fail(errorf("Post \"{}\": {}", url_, what)); };
    if (ctx.Cancelled()) return transportError("context canceled");

    net::Request request;
    request.method = "POST";
    request.target = client_->target;
    request.headers = {{"Host", client_->host_header}, {"Content-Type", "application/json"}};
    request.body = body;
    net::Limits limits;
    limits.timeout = timeout_;
    limits.cancelled = [&ctx] { return ctx.Cancelled(); };
    limits.max_body = maxResponseBytes;
    auto response = client_->connection.Send(request, limits);
    if (!response) return transportError(response.error().error.message());
    return std::move(response->body);
}

Result<JSON> OdooJSON::Call(const Context& ctx, std::string_view service, std::string_view method,
                            const searchdomain::List& args) {
    if (url_.empty()) {
        if (auto s = genURL(); !s) return fail(wrap(s.error(), "genURL failed: {}", s.error()));
    }
    auto body = encodeClientRequest(service, method, args);
    if (!body) return fail(body.error());
    auto reply = post(ctx, *body);
    if (!reply) return fail(reply.error());
    return decodeClientResponse(*reply);
}

Status OdooJSON::Login(const Context& ctx) {
    if (url_.empty()) {
        if (auto s = genURL(); !s) return fail(wrap(s.error(), "genURL failed in login: {}", s.error()));
    }
    auto result = Call(ctx, "common", "login", {database_, username_, password_});
    if (!result) return fail(wrap(result.error(), "login error: {}", result.error()));
    // Odoo answers the user id, or false for a wrong login or password.
    const Error refused = errorf("login failed for {} on {}", username_, database_);
    if (result->is_boolean()) return fail(refused);
    if (!result->is_number()) return fail(errorf("login failed: unexpected response type {}", kindName(*result)));
    const double uid = result->get<double>();
    if (uid == 0) return fail(refused);
    if (!(std::fabs(uid) < 9.2e18)) return fail(errorf("login failed: user id out of range: {}", result->dump()));
    uid_ = result->is_number_float() ? static_cast<std::int64_t>(uid) : result->get<std::int64_t>();
    return {};
}

Result<Records> OdooJSON::searchRead(const Context& ctx, std::string_view model, std::int64_t offset,
                                     std::int64_t limit, const std::vector<std::string>& fields,
                                     searchdomain::List domain) {
    searchdomain::List fieldList(fields.begin(), fields.end());
    // Odoo's positional order for search_read: domain, fields, offset, limit.
    auto result = Call(
        ctx, "object", "execute",
        {database_, uid_, password_, model, "search_read", std::move(domain), std::move(fieldList), offset, limit});
    if (!result) return fail(result.error());
    if (!result->is_array()) return fail(errorf("search_read: unexpected response type {}", kindName(*result)));
    Records records;
    records.reserve(result->size());
    for (auto& element : *result) {
        if (!element.is_object()) {
            return fail(errorf("search_read: unexpected record type {} in response", kindName(element)));
        }
        records.push_back(std::move(element.get_ref<JSON::object_t&>()));
    }
    return records;
}

}  // namespace zun::jsonrpc
