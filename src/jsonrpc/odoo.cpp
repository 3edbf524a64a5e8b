#include "jsonrpc/odoo.hpp"

#include <cmath>
#include <mutex>

#include <curl/curl.h>

namespace zun::jsonrpc {

namespace {

// How often a waiting exchange looks at its context.
constexpr int cancelPollMillis = 50;

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

struct ResponseSink {
    std::string body;
    bool cut = false;  // the body went past maxResponseBytes
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<ResponseSink*>(user);
    const size_t bytes = size * count;
    const size_t room = maxResponseBytes - sink->body.size();
    if (bytes > room) {
        sink->body.append(data, room);
        sink->cut = true;
        return 0;  // stops the transfer; the body read so far is decoded
    }
    sink->body.append(data, bytes);
    return bytes;
}

}  // namespace

// One libcurl handle, kept for the client's life so connections are reused;
// the multi handle lets a waiting exchange notice cancellation.
struct OdooJSON::httpClient {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};

    ~httpClient() {
        if (headers != nullptr) curl_slist_free_all(headers);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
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

Result<std::unique_ptr<OdooJSON::httpClient>> OdooJSON::newHTTPClient(std::chrono::milliseconds timeout) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto client = std::make_unique<httpClient>();
    client->easy = curl_easy_init();
    client->multi = curl_multi_init();
    client->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip before large bodies.
    curl_slist* headers = client->headers != nullptr ? curl_slist_append(client->headers, "Expect:") : nullptr;
    if (headers != nullptr) client->headers = headers;
    if (client->easy == nullptr || client->multi == nullptr || headers == nullptr) {
        return fail(Error("cannot create HTTP client"));
    }
    CURL* easy = client->easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, client->headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, client->errorText);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
    return client;
}

// Sends body as a POST to url_ and returns the response body, at most
// maxResponseBytes of it. The HTTP status is not looked at: Odoo reports
// failures inside the envelope.
Result<std::string> OdooJSON::post(const Context& ctx, const std::string& body) {
    auto transportError = [this](std::string_view what) { return fail(errorf("Post \"{}\": {}", url_, what)); };
    if (ctx.Cancelled()) return transportError("context canceled");

    httpClient& client = *client_;
    ResponseSink sink;
    client.errorText[0] = '\0';
    curl_easy_setopt(client.easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(client.easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(client.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(client.easy, CURLOPT_WRITEDATA, &sink);

    if (CURLMcode m = curl_multi_add_handle(client.multi, client.easy); m != CURLM_OK) {
        return transportError(curl_multi_strerror(m));
    }
    CURLcode code = CURLE_OK;
    bool done = false;
    bool cancelled = false;
    while (!done) {
        int running = 0;
        if (CURLMcode m = curl_multi_perform(client.multi, &running); m != CURLM_OK) {
            curl_multi_remove_handle(client.multi, client.easy);
            return transportError(curl_multi_strerror(m));
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(client.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == client.easy) {
                code = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (ctx.Cancelled()) {
            cancelled = true;
            break;
        }
        curl_multi_poll(client.multi, nullptr, 0, cancelPollMillis, nullptr);
    }
    curl_multi_remove_handle(client.multi, client.easy);

    if (cancelled) return transportError("context canceled");
    if (code == CURLE_WRITE_ERROR && sink.cut) return std::move(sink.body);
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return transportError(fmt::format("request timed out after {}", durationText(timeout_)));
    }
    if (code != CURLE_OK) {
        return transportError(client.errorText[0] != '\0' ? client.errorText : curl_easy_strerror(code));
    }
    return std::move(sink.body);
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
    // Odoo answers the user id, or false for wrong credentials.
    if (!result->is_number()) {
        return fail(
            errorf("login failed: unexpected response type {} (credentials may be invalid)", kindName(*result)));
    }
    const double uid = result->get<double>();
    if (uid == 0) return fail(Error("login failed: invalid credentials"));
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
