#include "incus/transport.hpp"

#include <cctype>

#include "host/text.hpp"

namespace zun::incus {

namespace {

std::string lowerText(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The path and query of an absolute URL ("/" when it has none).
std::string targetOf(const std::string& url) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) {
        auto question = url.find('?', scheme == std::string::npos ? 0 : scheme + 3);
        return question == std::string::npos ? "/" : "/" + url.substr(question);
    }
    return url.substr(slash);
}

Result<net::Endpoint> endpointFor(const Settings& settings) {
    if (settings.type == "unix") return net::Endpoint::Unix(settings.socket);
    auto url = net::ParseURL(settings.url);
    if (!url) return fail(url.error());
    if (url->scheme != "http" && url->scheme != "https") {
        return fail(errorf("unsupported protocol scheme \"{}\"", url->scheme));
    }
    return net::EndpointFor(*url, settings.tls);
}

Result<std::string> encodePayload(const std::optional<nlohmann::ordered_json>& payload) {
    if (!payload) return std::string();
    try {
        return payload->dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
}

// A request with `payload`, when there is one, as its JSON body.
Result<RawRequest> jsonRequest(std::string_view method, const std::vector<std::string>& path,
                               const std::optional<nlohmann::ordered_json>& payload) {
    auto body = encodePayload(payload);
    if (!body) return fail(body.error());
    RawRequest request;
    request.method = std::string(method);
    request.path = path;
    request.headers = {"Content-Type: application/json"};
    if (payload) request.body = std::move(*body);
    return request;
}

// A failure of a REST exchange: its own text (one line naming the daemon),
// the stage as cause.
Error staged(const Error& stage, const Error& cause) { return Error::wrapping(cause.message(), stage); }

// The network's cause without the dialler's prefix ("dial unix /x: connect:
// "), which only repeats the place the line names already.
std::string causeText(const Error& error) {
    std::string_view text = error.message();
    for (std::string_view dialler : {"dial unix ", "dial tcp "}) {
        if (!text.starts_with(dialler)) continue;
        if (auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
        break;
    }
    if (text.starts_with("connect: ")) text.remove_prefix(9);
    return std::string(text);
}

using Fetch = std::function<Result<Envelope>(const RawRequest&)>;

// Whether the operation is still running, as the daemon tells it now.
bool stillRunning(const Operation& operation, const Fetch& fetch) {
    RawRequest request;
    request.path = {"/1.0/operations/", operation.id};
    auto answer = fetch(request);
    if (!answer || answer->type != "sync") return false;
    auto current = DecodeOperation(answer->metadata);
    return current && current->status_code > 0 && current->status_code < 200;
}

// The wait endpoint, asked to answer within `waitFor` so that a daemon that
// has gone silent is told from a long operation: the wait is asked again
// while the operation is still running.
Result<Operation> waitForOperation(const Operation& operation, std::chrono::seconds waitFor, const Fetch& fetch) {
    RawRequest request;
    request.path = {"/1.0/operations/", operation.id, "wait"};
    request.query = {{"timeout", std::to_string(waitFor.count())}};
    request.streamed = true;
    Result<Envelope> answer;
    for (;;) {
        answer = fetch(request);
        if (!answer) return fail(wrap(answer.error(), "error waiting for operation: {}", answer.error()));
        if (answer->type != "error" || !stillRunning(operation, fetch)) break;
    }
    if (answer->type == "error") return fail(errorf("operation wait failed: {}", answer->error));
    auto result = DecodeOperation(answer->metadata);
    if (!result) return fail(wrap(result.error(), "could not parse operation result: {}", result.error()));
    if (result->status_code != 200) {
        if (!result->err.empty()) return fail(errorf("operation failed: {}", result->err));
        return fail(errorf("operation failed with status: {}", result->status));
    }
    return result;
}

// The daemon's 403 answer over HTTPS: it does not trust our certificate.
std::string notTrusted(const net::Response& response, const net::TlsSettings& tls) {
    std::string said = "HTTP status 403";
    if (auto envelope = DecodeEnvelope(response.body); envelope && !envelope->error.empty()) said = envelope->error;
    if (tls.client_cert_file.empty()) {
        return "the daemon refused the request (" + said + "): no client certificate was presented";
    }
    return "the daemon refused the request (" + said + "): it does not trust the client certificate " +
           tls.client_cert_file + " (add it there with: incus config trust add-certificate " + tls.client_cert_file +
           ")";
}

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view body) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
    if (!doc.is_object()) {
        return fail(errorf("cannot decode a JSON {} as the response envelope", doc.type_name()));
    }
    Envelope envelope;
    auto text = [&doc](const char* key, std::string& into) -> Status {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return {};
        if (!it->is_string()) return fail(errorf("envelope member {} is a {}, not a string", key, it->type_name()));
        into = it->get<std::string>();
        return {};
    };
    auto number = [&doc](const char* key, std::int64_t& into) -> Status {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return {};
        if (!it->is_number_integer()) {
            return fail(errorf("envelope member {} is a {}, not an integer", key, it->type_name()));
        }
        into = it->get<std::int64_t>();
        return {};
    };
    for (auto status : {text("type", envelope.type), text("status", envelope.status),
                        number("status_code", envelope.status_code), text("operation", envelope.operation),
                        number("error_code", envelope.error_code), text("error", envelope.error)}) {
        if (!status) return fail(status.error());
    }
    if (auto it = doc.find("metadata"); it != doc.end()) envelope.metadata = std::move(*it);
    return envelope;
}

Result<std::string> JoinURL(const std::string& base, const std::vector<std::string>& path,
                            const std::vector<std::pair<std::string, std::string>>& query) {
    auto url = net::ParseURL(base);
    if (!url) return fail(url.error());
    if (url->scheme != "http" && url->scheme != "https") {
        return fail(errorf("parse \"{}\": unsupported protocol scheme \"{}\"", base, url->scheme));
    }
    // Route segments (those starting with "/", and the base URL's path) are
    // cleaned as a file path is: no empty or "." elements, ".." removes its
    // parent. Every other segment is a name (an instance, an alias, an
    // operation) and stays exactly one escaped segment, whatever it holds.
    std::vector<std::string> parts;
    auto addRoute = [&parts](std::string_view route) {
        while (!route.empty()) {
            auto slash = route.find('/');
            std::string_view part = route.substr(0, slash);
            route = slash == std::string_view::npos ? std::string_view() : route.substr(slash + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
                continue;
            }
            parts.push_back(net::EscapePath(part));
        }
    };
    addRoute(url->path);
    for (const auto& segment : path) {
        if (segment.starts_with("/")) {
            addRoute(segment);
        } else if (segment.empty()) {
            return fail(errorf("an empty name in the path of {}", base));
        } else {
            parts.push_back(EscapeSegment(segment));
        }
    }
    std::string cleaned;
    for (const auto& part : parts) cleaned += "/" + part;
    if (cleaned.empty()) cleaned = "/";

    // Up to the end of the authority, as written.
    auto authority_end = base.find_first_of("/?#", base.find("://") + 3);
    std::string text = base.substr(0, authority_end) + cleaned;
    std::string joined_query = url->query;
    for (const auto& [name, value] : query) {
        if (!joined_query.empty()) joined_query += "&";
        joined_query += net::EscapeQuery(name) + "=" + net::EscapeQuery(value);
    }
    if (!joined_query.empty()) text += "?" + joined_query;
    return text;
}

std::string EscapeSegment(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    const bool dots = name == "." || name == "..";
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '~' || (c == '.' && !dots);
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Result<Operation> DecodeOperation(const nlohmann::json& metadata) {
    if (!metadata.is_object()) {
        return fail(errorf("cannot decode a JSON {} as an operation", metadata.type_name()));
    }
    Operation operation;
    try {
        auto get = [&metadata](const char* key, auto& into) {
            auto it = metadata.find(key);
            if (it != metadata.end() && !it->is_null()) it->get_to(into);
        };
        get("id", operation.id);
        get("status", operation.status);
        // A number that is not an integer (2e117, say) has no int value.
        if (auto it = metadata.find("status_code"); it != metadata.end() && !it->is_null()) {
            if (!it->is_number_integer()) return fail(errorf("status_code is a {}, not an integer", it->type_name()));
            it->get_to(operation.status_code);
        }
        get("err", operation.err);
        if (auto it = metadata.find("metadata"); it != metadata.end()) operation.metadata = *it;
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
    return operation;
}

std::string RawResponse::header(std::string_view name) const {
    std::string wanted = lowerText(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return {};
}

Error ResponseError(const RawResponse& response) {
    auto envelope = DecodeEnvelope(response.body);
    if (envelope && envelope->type == "error" && !envelope->error.empty()) return Error(envelope->error);
    return errorf("unexpected answer from the daemon: HTTP status {}", response.status);
}

// --- Client -------------------------------------------------------------------

Client::Client(Settings settings) : settings_(std::move(settings)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::string Client::daemonName() const {
    if (settings_.type == "unix") return settings_.socket;
    return host::RedactURL(settings_.url);
}

Error Client::undecodable(const Error& cause) const {
    return errorf("cannot decode the answer of the incus daemon at {}: {}", daemonName(), cause);
}

std::expected<RawResponse, Error> Client::perform(const RawRequest& request, const Error*& stage) {
    auto url = JoinURL(settings_.url, request.path, request.query);
    if (!url) {
        stage = &ErrJoinURL;
        return std::unexpected(wrap(url.error(), "error joining URL path: {}", url.error()));
    }
    if (!connection_) {
        auto endpoint = endpointFor(settings_);
        if (!endpoint) {
            stage = &ErrCreateRequest;
            return std::unexpected(errorf("cannot reach the incus daemon at {}: {}", daemonName(), endpoint.error()));
        }
        connection_ = std::make_unique<net::Connection>(std::move(*endpoint));
    }
    net::Request out;
    out.method = request.method;
    out.target = targetOf(*url);
    for (const auto& line : request.headers) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.headers.push_back({std::string(trim(std::string_view(line).substr(0, colon))),
                               std::string(trim(std::string_view(line).substr(colon + 1)))});
    }
    if (request.upload_fd >= 0) {
        out.body_fd = request.upload_fd;
        out.body_size = request.upload_size;
        out.progress = request.upload_progress;
    } else {
        out.body = request.body;
    }
    net::Limits limits;
    limits.max_body = request.max_body != 0 ? request.max_body : request.streamed ? kMaxStream : kMaxAnswer;
    limits.fail_on_overflow = true;
    limits.connect_timeout = settings_.limits.connect;
    limits.idle_timeout = settings_.limits.idle;
    if (!request.streamed) limits.timeout = settings_.limits.answer;
    auto response = connection_->Send(out, limits);
    if (!response) {
        const net::Failure& failure = response.error();
        stage = failure.head_received ? &ErrReadResponse : &ErrSendRequest;
        if (failure.kind == net::FailureKind::Timeout) {
            return std::unexpected(errorf("the Incus daemon at {} did not answer {} {} ({})", daemonName(),
                                          request.method, targetOf(host::RedactURL(*url)), failure.error));
        }
        if (failure.kind == net::FailureKind::Connect)
            return std::unexpected(
                errorf("cannot reach the incus daemon at {}: {}", daemonName(), causeText(failure.error)));
        return std::unexpected(errorf("incus daemon at {}: {} {}: {}", daemonName(), request.method, out.target,
                                      causeText(failure.error)));
    }
    if (response->status == 403 && connection_->endpoint().kind == net::Endpoint::Kind::Tls) {
        // Over HTTPS this is the daemon refusing who we are; no call can go on.
        stage = &ErrSendRequest;
        return std::unexpected(errorf("incus daemon at {}: {}", daemonName(), notTrusted(*response, settings_.tls)));
    }
    RawResponse raw;
    raw.status = response->status;
    for (auto& header : response->headers) raw.headers.emplace_back(lowerText(header.name), std::move(header.value));
    raw.body = std::move(response->body);
    return raw;
}

Result<Envelope> Client::GET(const std::vector<std::string>& path) {
    RawRequest request;
    request.path = path;
    return get(request);
}

Result<Envelope> Client::get(RawRequest request) {
    request.headers = {"Content-Type: application/json"};
    const Error* stage = nullptr;
    auto response = perform(request, stage);
    if (!response) return fail(staged(*stage, response.error()));
    auto envelope = DecodeEnvelope(response->body);
    if (!envelope) return fail(staged(ErrUnmarshalResponse, undecodable(envelope.error())));
    return envelope;
}

Result<Envelope> Client::DoRequest(std::string_view method, const std::vector<std::string>& path,
                                   const std::optional<nlohmann::ordered_json>& payload) {
    return DoRequest(method, path, payload, [this](const Operation& operation) {
        return waitForOperation(operation, settings_.limits.operation_wait,
                                [this](const RawRequest& request) { return get(request); });
    });
}

Result<Envelope> Client::DoRequest(std::string_view method, const std::vector<std::string>& path,
                                   const std::optional<nlohmann::ordered_json>& payload, const OperationWaiter& wait) {
    auto request = jsonRequest(method, path, payload);
    if (!request) return fail(request.error());
    const Error* stage = nullptr;
    auto response = perform(*request, stage);
    if (!response) return fail(staged(*stage, response.error()));
    auto envelope = DecodeEnvelope(response->body);
    if (!envelope) return fail(staged(ErrUnmarshalResponse, undecodable(envelope.error())));
    if (envelope->type == "error") {
        // error_code is the HTTP status; status_code is always 0 in error answers.
        return fail(errorf("API error {}: {}", envelope->error_code, envelope->error));
    }
    if (envelope->type == "async") {
        auto operation = DecodeOperation(envelope->metadata);
        if (!operation) {
            return fail(wrap(operation.error(), "could not parse async operation: {}", operation.error()));
        }
        if (auto done = wait(*operation); !done) return fail(done.error());
    }
    return envelope;
}

Status Client::Connect() {
    if (UnsupportedType()) return fail(errorf("unsupported incus connection type: {}", settings_.type));
    if (connected_) return {};
    // Like the client library, make sure the daemon answers before going on.
    if (auto server = Query("GET", {"/1.0"}); !server) return fail(server.error());
    connected_ = true;
    return {};
}

Result<Client> Connect(const Settings& settings) {
    Client client(settings);
    if (auto connected = client.Connect(); !connected) return fail(connected.error());
    return client;
}

Result<RawResponse> Client::Raw(const RawRequest& request) {
    const Error* stage = nullptr;
    auto response = perform(request, stage);
    if (!response) return fail(Error(response.error().message()));
    return std::move(*response);
}

Result<Envelope> Client::Query(std::string_view method, const std::vector<std::string>& path,
                               const std::optional<nlohmann::ordered_json>& payload) {
    auto request = jsonRequest(method, path, payload);
    if (!request) return fail(request.error());
    auto response = Raw(*request);
    if (!response) return fail(response.error());
    auto envelope = DecodeEnvelope(response->body);
    if (!envelope) {
        return fail(wrap(envelope.error(), "cannot decode the daemon's answer: {}", envelope.error()));
    }
    if (envelope->type == "error") return fail(Error(envelope->error));
    return envelope;
}

Result<Operation> Client::Wait(const Operation& operation) {
    return waitForOperation(
        operation, settings_.limits.operation_wait, [this](const RawRequest& request) -> Result<Envelope> {
            auto response = Raw(request);
            if (!response) return fail(response.error());
            auto envelope = DecodeEnvelope(response->body);
            if (!envelope) {
                return fail(wrap(envelope.error(), "cannot decode the daemon's answer: {}", envelope.error()));
            }
            return envelope;
        });
}

Result<net::WebSocket> Client::WebSocket(const std::vector<std::string>& path,
                                         const std::vector<std::pair<std::string, std::string>>& query) {
    auto url = JoinURL(settings_.url, path, query);
    if (!url) return fail(url.error());
    auto endpoint = endpointFor(settings_);
    if (!endpoint) return fail(endpoint.error());
    // The stream itself may be quiet for hours (a shell); its opening may not.
    net::WebSocket::Options options;
    options.handshake_timeout = settings_.limits.connect + settings_.limits.idle;
    auto socket = net::WebSocket::Connect(*endpoint, targetOf(*url), options);
    if (!socket) {
        if (socket.error().kind == net::FailureKind::Timeout) {
            // The query holds the stream's secret.
            const std::string target = targetOf(*url);
            return fail(errorf("the Incus daemon at {} did not answer the websocket {} ({})", daemonName(),
                               target.substr(0, target.find('?')), socket.error().error));
        }
        return fail(errorf("websocket \"{}\": {}", host::RedactURL(*url), socket.error().error));
    }
    return std::move(*socket);
}

}  // namespace zun::incus
