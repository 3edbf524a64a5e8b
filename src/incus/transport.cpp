#include "incus/transport.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "host/text.hpp"
#include "incus/transport_detail.hpp"
#include "ui/style.hpp"

namespace zun::incus {

namespace detail {
namespace {

void initCurlOnce() {
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialised;
}

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(char* text) const { curl_free(text); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

// The transfer's state shared with libcurl's callbacks.
struct Transfer {
    RawResponse response;
    int upload_fd = -1;
    int upload_errno = 0;
    const TransferProgress* progress = nullptr;
};

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->response.body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line = trim(std::string_view(data, size * count));
    if (line.starts_with("HTTP/")) {
        // A new response (after a 100 Continue, for instance) starts a new header block.
        transfer->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->response.headers.emplace_back(lowerText(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

size_t onUploadRead(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    for (;;) {
        ssize_t got = ::read(transfer->upload_fd, buffer, size * count);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        transfer->upload_errno = errno;
        return CURL_READFUNC_ABORT;
    }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->progress != nullptr && *transfer->progress) {
        (*transfer->progress)(static_cast<std::uint64_t>(upload_now), static_cast<std::uint64_t>(upload_total));
    }
    return 0;
}

// Go's spelling of the method in a transport error: "Get", "Put", ...
std::string methodWord(std::string_view method) {
    std::string word = lowerText(method);
    if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

std::string failureDetail(CURL* handle, CURLcode code, const char* errbuf, const Client& client,
                          const Transfer& transfer) {
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.upload_errno != 0) {
        return fmt::format("read request body: {}", errno_text(transfer.upload_errno));
    }
    if (code == CURLE_COULDNT_CONNECT && client.kind == Client::Kind::Unix) {
        long os_errno = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno != 0) {
            return fmt::format("dial unix {}: connect: {}", client.socket, errno_text(static_cast<int>(os_errno)));
        }
    }
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(code);
}

}  // namespace

std::expected<RawResponse, TransportFailure> perform(const config::ZunIncus& settings, const RawRequest& request) {
    initCurlOnce();
    auto url = JoinURL(settings.URL, request.path, request.query);
    if (!url) return std::unexpected(TransportFailure{Stage::JoinURL, url.error()});

    CurlPtr<CURL> handle(curl_easy_init());
    if (!handle) {
        return std::unexpected(TransportFailure{Stage::CreateRequest, Error("cannot initialise the HTTP client")});
    }
    CURL* h = handle.get();
    Client client = NewClient(settings);
    Transfer transfer;
    transfer.upload_fd = request.upload_fd;
    transfer.progress = &request.upload_progress;

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url->c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (client.kind == Client::Kind::Unix) {
        curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, client.socket.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    CurlPtr<curl_slist> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    for (const auto& line : request.headers) addHeader(line);
    addHeader("Expect:");  // no 100-continue round trip before a body
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (request.upload_fd >= 0) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onUploadRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.upload_size));
        // Image tarballs are hundreds of megabytes; the default 64 KiB chunks
        // make the upload a third slower than the daemon can take it.
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
        if (request.upload_progress) {
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        }
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (code != CURLE_OK) {
        Error cause(fmt::format("{} \"{}\": {}", methodWord(request.method), host::RedactURL(*url),
                                failureDetail(h, code, errbuf, client, transfer)));
        // Once a status line has arrived the request was delivered; what broke is the answer.
        Stage stage = transfer.response.status > 0 ? Stage::Read : Stage::Send;
        return std::unexpected(TransportFailure{stage, std::move(cause)});
    }
    return std::move(transfer.response);
}

Result<Envelope> decodeEnvelope(std::string_view body) {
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

Result<Operation> waitForOperation(const Operation& operation, const WaitFetch& fetch) {
    auto answer = fetch({"/1.0/operations/", operation.id, "wait"});
    if (!answer) {
        return fail(wrap(answer.error(), "error waiting for operation: {}", answer.error()));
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

}  // namespace detail

namespace {

const char* stageText(detail::Stage stage) {
    switch (stage) {
        case detail::Stage::JoinURL: return "error joining URL path";
        case detail::Stage::CreateRequest: return "error creating request";
        case detail::Stage::Send: return "error sending request";
        case detail::Stage::Read: return "error reading response";
    }
    return "error sending request";
}

// One REST exchange whose answer is an envelope, with the transport's
// printed failure lines.
Result<Envelope> exchange(const config::ZunIncus& settings, std::string_view method,
                          const std::vector<std::string>& path, std::optional<std::string> body) {
    RawRequest request;
    request.method = std::string(method);
    request.path = path;
    request.headers = {"Content-Type: application/json"};
    request.body = std::move(body);
    auto response = detail::perform(settings, request);
    if (!response) {
        fmt::print(stderr, "{} {}\n", stageText(response.error().stage), response.error().error);
        return fail(response.error().error);
    }
    auto envelope = detail::decodeEnvelope(response->body);
    if (!envelope) {
        fmt::print(stderr, "error unmarshalling response {}\n", envelope.error());
        return fail(envelope.error());
    }
    return envelope;
}

Result<std::string> encodePayload(const std::optional<nlohmann::ordered_json>& payload) {
    if (!payload) return std::string();
    try {
        return payload->dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
}

}  // namespace

Client NewClient(const config::ZunIncus& settings) {
    if (settings.Type == "unix") return Client{Client::Kind::Unix, settings.Socket};
    if (settings.Type != "http") std::fputs("Unsupported incus type\n", stdout);
    return Client{Client::Kind::Default, {}};
}

Result<std::string> JoinURL(const std::string& base, const std::vector<std::string>& path,
                            const std::vector<std::pair<std::string, std::string>>& query) {
    detail::initCurlOnce();
    detail::CurlPtr<CURLU> url(curl_url());
    if (!url) return fail(Error("cannot allocate a URL"));
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
        return fail(errorf("parse \"{}\": {}", base, curl_url_strerror(rc)));
    }
    std::string joined;
    {
        char* current = nullptr;
        if (curl_url_get(url.get(), CURLUPART_PATH, &current, 0) == CURLUE_OK && current != nullptr) {
            joined = current;
            curl_free(current);
        }
    }
    for (const auto& segment : path) joined += "/" + segment;

    // Clean the path as a file path is cleaned: no empty or "." elements, ".." removes its parent.
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string cleaned;
    for (auto part : parts) cleaned += "/" + std::string(part);
    if (cleaned.empty()) cleaned = "/";

    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_PATH, cleaned.c_str(), CURLU_URLENCODE); rc != CURLUE_OK) {
        return fail(errorf("path \"{}\": {}", cleaned, curl_url_strerror(rc)));
    }
    for (const auto& [name, value] : query) {
        std::string pair = name + "=" + value;
        if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
            rc != CURLUE_OK) {
            return fail(errorf("query \"{}\": {}", pair, curl_url_strerror(rc)));
        }
    }
    char* full = nullptr;
    if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0); rc != CURLUE_OK) {
        return fail(errorf("parse \"{}\": {}", base, curl_url_strerror(rc)));
    }
    std::string text(full);
    curl_free(full);
    return text;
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
        get("status_code", operation.status_code);
        get("err", operation.err);
        if (auto it = metadata.find("metadata"); it != metadata.end()) operation.metadata = *it;
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
    return operation;
}

Result<Envelope> GET(const config::ZunIncus& settings, const std::vector<std::string>& path) {
    return exchange(settings, "GET", path, std::nullopt);
}

Result<Envelope> DoRequest(const config::ZunIncus& settings, std::string_view method,
                           const std::vector<std::string>& path, const std::optional<nlohmann::ordered_json>& payload) {
    auto body = encodePayload(payload);
    if (!body) return fail(body.error());
    auto envelope =
        exchange(settings, method, path, payload ? std::optional<std::string>(std::move(*body)) : std::nullopt);
    if (!envelope) return envelope;
    if (envelope->type == "error") {
        return fail(errorf("API error {}: {}", envelope->status_code, envelope->error));
    }
    if (envelope->type == "async") {
        auto operation = DecodeOperation(envelope->metadata);
        if (!operation) {
            return fail(wrap(operation.error(), "could not parse async operation: {}", operation.error()));
        }
        auto done = detail::waitForOperation(
            *operation, [&settings](const std::vector<std::string>& wait_path) { return GET(settings, wait_path); });
        if (!done) return fail(done.error());
    }
    return envelope;
}

// --- Connection ----------------------------------------------------------------

std::string RawResponse::header(std::string_view name) const {
    std::string wanted = detail::lowerText(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return {};
}

Result<Connection> Connect(const config::ZunIncus& settings) {
    if (settings.Type != "unix" && settings.Type != "http") {
        return fail(errorf("unsupported incus connection type: {}", settings.Type));
    }
    // Like the client library, make sure the daemon answers before handing
    // out the connection.
    Connection connection(settings);
    if (auto server = connection.Query("GET", {"/1.0"}); !server) return fail(server.error());
    return connection;
}

Result<RawResponse> Connection::Raw(const RawRequest& request) const {
    auto response = detail::perform(settings_, request);
    if (!response) return fail(response.error().error);
    return std::move(*response);
}

Error ResponseError(const RawResponse& response) {
    auto envelope = detail::decodeEnvelope(response.body);
    if (envelope && envelope->type == "error" && !envelope->error.empty()) return Error(envelope->error);
    return errorf("unexpected answer from the daemon: HTTP status {}", response.status);
}

Result<Envelope> Connection::Query(std::string_view method, const std::vector<std::string>& path,
                                   const std::optional<nlohmann::ordered_json>& payload) const {
    auto body = encodePayload(payload);
    if (!body) return fail(body.error());
    RawRequest request;
    request.method = std::string(method);
    request.path = path;
    request.headers = {"Content-Type: application/json"};
    if (payload) request.body = std::move(*body);
    auto response = Raw(request);
    if (!response) return fail(response.error());
    auto envelope = detail::decodeEnvelope(response->body);
    if (!envelope) {
        return fail(wrap(envelope.error(), "cannot decode the daemon's answer: {}", envelope.error()));
    }
    if (envelope->type == "error") return fail(Error(envelope->error));
    return envelope;
}

Result<Operation> Connection::Wait(const Operation& operation) const {
    return detail::waitForOperation(operation, [this](const std::vector<std::string>& path) -> Result<Envelope> {
        RawRequest request;
        request.path = path;
        auto response = Raw(request);
        if (!response) return fail(response.error());
        auto envelope = detail::decodeEnvelope(response->body);
        if (!envelope) {
            return fail(wrap(envelope.error(), "cannot decode the daemon's answer: {}", envelope.error()));
        }
        return envelope;
    });
}

}  // namespace zun::incus
