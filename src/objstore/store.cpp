#include "objstore/store.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "host/fd.hpp"
#include "objstore/loader.hpp"
#include "objstore/sigv4.hpp"
#include "objstore/xml.hpp"
#include "pwhash/digest.hpp"

namespace zun::objstore {

const Error ErrCancelled = Error::sentinel("transfer cancelled");
const Error ErrNoSuchKey = Error::sentinel("no such object");

namespace {

// The request got no answer (connection, name, time-out); may be sent again.
const Error ErrNoAnswer = Error::sentinel("no answer");

constexpr std::size_t kChunk = 1 << 20;
// Error documents and listings are small; anything larger is not an answer we understand.
constexpr std::size_t kMaxAnswer = 8 << 20;
constexpr std::size_t kMaxServerText = 300;

using host::Fd;

struct Endpoint {
    std::string base;  // "https://host:port", what errors name
    std::string host;  // "host:port", the Host header
};

Result<Endpoint> parseEndpoint(std::string_view text) {
    std::string_view scheme = "https";
    if (auto colon = text.find("://"); colon != std::string_view::npos) {
        scheme = text.substr(0, colon);
        text.remove_prefix(colon + 3);
    }
    if (scheme != "http" && scheme != "https") return fail(errorf("the object store endpoint must be http or https"));
    std::string_view authority = text.substr(0, text.find('/'));
    std::string_view rest = text.substr(authority.size());
    // A user name or password in the endpoint would be a secret: refuse it without echoing it.
    if (authority.find('@') != std::string_view::npos) {
        return fail(errorf("the object store endpoint must not hold a user name or password"));
    }
    if (authority.empty()) return fail(errorf("the object store endpoint has no host"));
    if (rest != "" && rest != "/") {
        return fail(errorf("the object store endpoint must be a scheme and host only: {}://{}", scheme, authority));
    }
    return Endpoint{std::string(scheme) + "://" + std::string(authority), std::string(authority)};
}

// Server texts go into error lines: no control characters, bounded length.
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, kMaxServerText))
        out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
    if (text.size() > kMaxServerText) out += "...";
    return out;
}

// A request body: bytes in memory, or a range of an open file.
struct Body {
    std::string_view memory;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    std::uint64_t size() const { return fd >= 0 ? length : memory.size(); }
};

Result<std::size_t> readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(errorf("read: {}", errno_text(errno)));
    }
}

Result<std::string> payloadHash(const Body& body) {
    if (body.fd < 0) return Sha256Hex(body.memory);
    auto digest = pwhash::Sha256::Begin();
    if (!digest) return fail(digest.error());
    std::string buffer(kChunk, '\0');
    for (std::uint64_t done = 0; done < body.length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, body.length - done));
        auto got = readAt(body.fd, buffer.data(), want, body.offset + done);
        if (!got) return fail(got.error());
        if (*got == 0) return fail(errorf("read: the file shrank while it was being sent"));
        if (auto fed = digest->Update(std::string_view(buffer.data(), *got)); !fed) return fail(fed.error());
        done += *got;
    }
    return digest->HexDigest();
}

struct Answer {
    long status = 0;
    std::string body;  // the body of an error answer, or of a 2xx answer without a sink
    std::string etag;
};

// One request: what is sent, where its 2xx body goes, how progress is told.
struct Call {
    std::string method;
    std::string key;  // empty: the bucket itself
    Pairs query;
    Body body;
    std::function<Status(std::string_view)> sink;  // 2xx body pieces; null: kept in Answer::body
    const Progress* progress = nullptr;
    std::uint64_t progress_base = 0;   // bytes of the whole transfer done before this call
    std::uint64_t progress_total = 0;  // of the whole transfer; 0: this answer's length
};

class Client {
public:
    static Result<Client> Open(const Settings& settings) {
        auto endpoint = parseEndpoint(settings.endpoint);
        if (!endpoint) return fail(endpoint.error());
        if (settings.bucket.empty()) return fail(errorf("no bucket is set for the object store"));
        auto exchange = Plugin();
        if (!exchange) return fail(exchange.error());
        Credentials credentials{settings.access_key, settings.secret_key,
                                settings.region.empty() ? RegionOf(settings.endpoint) : settings.region};
        return Client(settings, std::move(*endpoint), std::move(credentials), *exchange);
    }

    const Settings& settings() const { return settings_; }

    Result<Answer> Send(const Call& call) const;

private:
    Client(const Settings& settings, Endpoint endpoint, Credentials credentials, zun_s3_exchange_fn exchange)
        : settings_(settings), endpoint_(std::move(endpoint)), credentials_(std::move(credentials)),
          exchange_(exchange) {}

    const Settings& settings_;
    Endpoint endpoint_;
    Credentials credentials_;
    zun_s3_exchange_fn exchange_;
};

// The state the plugin's callbacks work on during one exchange.
struct Transfer {
    const Call* call = nullptr;
    zun_s3_request* request = nullptr;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    Answer answer;
    std::optional<Error> failure;  // why a callback stopped the exchange

    bool tell(std::uint64_t done, std::uint64_t total) {
        if (call->progress == nullptr || !*call->progress) return true;
        if ((*call->progress)(call->progress_base + done, total)) return true;
        failure = ErrCancelled;
        return false;
    }
};

std::size_t sendBody(void* user, char* buffer, std::size_t size) {
    auto* transfer = static_cast<Transfer*>(user);
    const Body& body = transfer->call->body;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, body.size() - transfer->sent));
    if (want == 0) return 0;
    if (body.fd < 0) {
        std::copy_n(body.memory.data() + transfer->sent, want, buffer);
    } else {
        auto got = readAt(body.fd, buffer, want, body.offset + transfer->sent);
        if (!got || *got == 0) {
            transfer->failure = got ? errorf("read: the file shrank while it was being sent") : got.error();
            return ZUN_S3_SEND_STOP;
        }
        transfer->sent += *got;
        return transfer->tell(transfer->sent, transfer->call->progress_total) ? *got : ZUN_S3_SEND_STOP;
    }
    transfer->sent += want;
    return want;
}

int receiveBody(void* user, const char* data, std::size_t size) {
    auto* transfer = static_cast<Transfer*>(user);
    const bool success = transfer->request->status >= 200 && transfer->request->status < 300;
    if (success && transfer->call->sink) {
        if (auto taken = transfer->call->sink(std::string_view(data, size)); !taken) {
            transfer->failure = taken.error();
            return 1;
        }
        transfer->received += size;
        const std::uint64_t total =
            transfer->call->progress_total != 0 ? transfer->call->progress_total : transfer->request->content_length;
        return transfer->tell(transfer->received, total) ? 0 : 1;
    }
    if (transfer->answer.body.size() + size > kMaxAnswer) {
        transfer->failure = errorf("the object store's answer is larger than {} bytes", kMaxAnswer);
        return 1;
    }
    transfer->answer.body.append(data, size);
    return 0;
}

Result<Answer> Client::Send(const Call& call) const {
    auto payload_hash = payloadHash(call.body);
    if (!payload_hash) return fail(payload_hash.error());
    std::string path = "/" + UriEncode(settings_.bucket, false);
    if (!call.key.empty()) path += "/" + UriEncode(call.key, true);
    const std::string amz_date = AmzDateNow();
    SignedRequest signed_request{
        call.method,
        path,
        call.query,
        {{"host", endpoint_.host}, {"x-amz-content-sha256", *payload_hash}, {"x-amz-date", amz_date}},
        *payload_hash};
    auto authorization = Authorization(credentials_, signed_request, amz_date);
    if (!authorization) return fail(authorization.error());

    std::string url = endpoint_.base + path;
    if (!call.query.empty()) url += "?" + CanonicalQuery(call.query);
    std::vector<std::string> lines;
    for (const auto& [name, value] : signed_request.headers) lines.push_back(name + ": " + value);
    lines.push_back("Authorization: " + *authorization);
    if (call.method == "POST") lines.emplace_back("Content-Type: application/xml");
    std::vector<const char*> headers;
    for (const auto& line : lines) headers.push_back(line.c_str());
    headers.push_back(nullptr);

    zun_s3_request request{};
    Transfer transfer;
    transfer.call = &call;
    transfer.request = &request;
    request.version = ZUN_S3_VERSION;
    request.size = sizeof request;
    request.method = call.method.c_str();
    request.url = url.c_str();
    request.headers = headers.data();
    request.body_size = call.body.size();
    request.connect_timeout_ms = settings_.connect_timeout_ms;
    request.low_speed_seconds = settings_.stall_seconds;
    request.user = &transfer;
    request.on_send = sendBody;
    request.on_body = receiveBody;

    const int outcome = exchange_(&request);
    if (transfer.failure) return fail(*transfer.failure);
    if (outcome == ZUN_S3_STOPPED) return fail(ErrCancelled);
    if (outcome != ZUN_S3_OK) {
        const std::string reason = outcome == ZUN_S3_FAILED ? printable(request.error) : "unsupported plugin";
        return fail(wrap(ErrNoAnswer, "cannot reach the object store at {}: {}", endpoint_.base, reason));
    }
    transfer.answer.status = request.status;
    transfer.answer.etag = request.etag;
    return std::move(transfer.answer);
}

// The error an answer other than 2xx stands for: "<Code>: <Message>" from its
// error document, else its status.
Error answerError(const Answer& answer) {
    auto code = ElementText(answer.body, "Code");
    auto message = ElementText(answer.body, "Message");
    std::string text;
    if (code && !code->empty()) {
        text = printable(*code);
        if (message && !message->empty()) text += ": " + printable(*message);
    } else {
        text = fmt::format("the object store answered with status {}", answer.status);
    }
    if (answer.status == 404 && (!code || *code == "NoSuchKey")) return wrap(ErrNoSuchKey, "{}", text);
    return errorf("{}", text);
}

bool succeeded(const Answer& answer) { return answer.status >= 200 && answer.status < 300; }

bool worthRepeating(const Result<Answer>& answer) {
    if (!answer) return answer.error().is(ErrNoAnswer);
    return answer->status == 500 || answer->status == 502 || answer->status == 503 || answer->status == 504;
}

enum class Repeat { WhenTransient, Never };

// Sends `call`, again after a failure that may pass (see Settings::attempts), and fails on an error answer.
Result<Answer> exchange(const Client& client, const Call& call, Repeat repeat = Repeat::WhenTransient) {
    const int attempts = repeat == Repeat::Never ? 1 : std::max(1, client.settings().attempts);
    long delay_ms = client.settings().retry_delay_ms;
    for (int attempt = 1;; ++attempt) {
        auto answer = client.Send(call);
        if (attempt < attempts && worthRepeating(answer)) {
            ::usleep(static_cast<useconds_t>(std::max(0L, delay_ms)) * 1000);
            delay_ms *= 2;
            continue;
        }
        if (!answer) return fail(answer.error());
        if (!succeeded(*answer)) return fail(answerError(*answer));
        return answer;
    }
}

Result<Fd> openForUpload(const std::filesystem::path& file, std::uint64_t& size) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(errorf("open {}: {}", file.string(), errno_text(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errorf("stat {}: {}", file.string(), errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file", file.string()));
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

std::uint64_t partSizeFor(const Settings& settings, std::uint64_t size) {
    const std::uint64_t wanted = settings.part_size > 0 ? settings.part_size : kDefaultPartSize;
    return std::max(wanted, (size + kMaxParts - 1) / kMaxParts);
}

Status putWhole(const Client& client, std::string_view key, int fd, std::uint64_t size, const Progress& progress) {
    Call call{"PUT", std::string(key), {}, Body{{}, fd, 0, size}, {}, &progress, 0, size};
    if (auto answer = exchange(client, call); !answer) return fail(answer.error());
    return {};
}

std::string completionDocument(const std::vector<std::string>& etags) {
    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i) {
        xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, XmlEscape(etags[i]));
    }
    return xml + "</CompleteMultipartUpload>";
}

Status sendParts(const Client& client, std::string_view key, const std::string& upload_id, int fd, std::uint64_t size,
                 const Progress& progress) {
    const std::uint64_t part_size = partSizeFor(client.settings(), size);
    std::vector<std::string> etags;
    for (std::uint64_t offset = 0; offset < size; offset += part_size) {
        const std::uint64_t length = std::min(part_size, size - offset);
        const std::string number = std::to_string(etags.size() + 1);
        Call call{"PUT",
                  std::string(key),
                  {{"partNumber", number}, {"uploadId", upload_id}},
                  Body{{}, fd, offset, length},
                  {},
                  &progress,
                  offset,
                  size};
        auto answer = exchange(client, call);
        if (!answer) return fail(wrap(answer.error(), "part {}: {}", number, answer.error()));
        if (answer->etag.empty()) return fail(errorf("part {}: the object store gave no ETag", number));
        etags.push_back(answer->etag);
    }
    const std::string document = completionDocument(etags);
    Call complete{"POST", std::string(key), {{"uploadId", upload_id}}, Body{document}, {}, nullptr, 0, 0};
    auto answer = exchange(client, complete);
    if (!answer) return fail(answer.error());
    // A completion can fail after its 200 status line: the error then comes as the body.
    if (!Elements(answer->body, "Error").empty()) return fail(answerError(*answer));
    return {};
}

Status putInParts(const Client& client, std::string_view key, int fd, std::uint64_t size, const Progress& progress) {
    Call create{"POST", std::string(key), {{"uploads", ""}}, Body{}, {}, nullptr, 0, 0};
    auto created = exchange(client, create);
    if (!created) return fail(created.error());
    auto upload_id = ElementText(created->body, "UploadId");
    if (!upload_id || upload_id->empty()) return fail(errorf("the object store gave no upload id"));

    auto sent = sendParts(client, key, *upload_id, fd, size, progress);
    if (!sent) {
        // The parts stay invisible either way; aborting frees their space at once.
        Call abort{"DELETE", std::string(key), {{"uploadId", *upload_id}}, Body{}, {}, nullptr, 0, 0};
        (void)client.Send(abort);
    }
    return sent;
}

std::string describe(const Settings& settings, std::string_view key) {
    return fmt::format("{}/{}", settings.bucket, key);
}

}  // namespace

std::string RegionOf(std::string_view endpoint) {
    if (auto scheme = endpoint.find("://"); scheme != std::string_view::npos) endpoint.remove_prefix(scheme + 3);
    std::string_view host = endpoint.substr(0, endpoint.find_first_of("/:"));
    std::vector<std::string_view> labels;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.size() >= 4 && labels[0] == "s3" && !labels[1].empty()) return std::string(labels[1]);
    return "us-east-1";
}

Status Upload(const Settings& settings, std::string_view key, const std::filesystem::path& file,
              const Progress& progress) {
    auto client = Client::Open(settings);
    if (!client) return fail(client.error());
    std::uint64_t size = 0;
    auto fd = openForUpload(file, size);
    if (!fd) return fail(fd.error());
    // Every upload with content goes in parts, even in one part: an object made by a multipart upload
    // exists only once it is completed, on every store. A single PUT cut short is refused by S3 itself,
    // but not by every compatible store: some keep the bytes that arrived as the object.
    auto sent = size > 0 ? putInParts(*client, key, fd->get(), size, progress)
                         : putWhole(*client, key, fd->get(), size, progress);
    if (!sent) return fail(wrap(sent.error(), "cannot upload {}: {}", describe(settings, key), sent.error()));
    return {};
}

Result<std::vector<ObjectInfo>> List(const Settings& settings, std::string_view prefix) {
    auto client = Client::Open(settings);
    if (!client) return fail(client.error());
    std::vector<ObjectInfo> objects;
    std::string token;
    for (;;) {
        Pairs query{{"list-type", "2"}, {"prefix", std::string(prefix)}};
        if (settings.max_keys > 0) query.emplace_back("max-keys", std::to_string(settings.max_keys));
        if (!token.empty()) query.emplace_back("continuation-token", token);
        auto answer = exchange(*client, Call{"GET", "", std::move(query), Body{}, {}, nullptr, 0, 0});
        if (!answer)
            return fail(wrap(answer.error(), "cannot list {}: {}", describe(settings, prefix), answer.error()));
        for (std::string_view entry : Elements(answer->body, "Contents")) {
            ObjectInfo object;
            object.key = ElementText(entry, "Key").value_or("");
            object.last_modified = ElementText(entry, "LastModified").value_or("");
            const std::string size = ElementText(entry, "Size").value_or("0");
            std::from_chars(size.data(), size.data() + size.size(), object.size);
            objects.push_back(std::move(object));
        }
        if (ElementText(answer->body, "IsTruncated").value_or("false") != "true") break;
        token = ElementText(answer->body, "NextContinuationToken").value_or("");
        if (token.empty()) {
            return fail(
                errorf("cannot list {}: a partial listing without a continuation token", describe(settings, prefix)));
        }
    }
    std::ranges::sort(objects, {}, &ObjectInfo::key);
    return objects;
}

namespace {

Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(errorf("write: {}", errno_text(errno)));
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Status downloadInto(const Client& client, std::string_view key, int fd, const std::string& temp,
                    const std::filesystem::path& dest, const Progress& progress) {
    Call call{
        "GET", std::string(key), {}, Body{}, [fd](std::string_view data) { return writeAll(fd, data); }, &progress, 0,
        0};
    auto answer = exchange(client, call, Repeat::Never);
    if (!answer) return fail(answer.error());
    if (::fsync(fd) != 0) return fail(errorf("fsync {}: {}", temp, errno_text(errno)));
    if (::rename(temp.c_str(), dest.c_str()) != 0) {
        return fail(errorf("rename {} to {}: {}", temp, dest.string(), errno_text(errno)));
    }
    return {};
}

}  // namespace

Status Download(const Settings& settings, std::string_view key, const std::filesystem::path& dest,
                const Progress& progress) {
    auto client = Client::Open(settings);
    if (!client) return fail(client.error());
    const std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
    std::string temp = (dir / ("." + dest.filename().string() + ".part-XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(errorf("create a temporary file in {}: {}", dir.string(), errno_text(errno)));
    auto fetched = downloadInto(*client, key, fd.get(), temp, dest, progress);
    if (!fetched) {
        ::unlink(temp.c_str());
        return fail(wrap(fetched.error(), "cannot download {}: {}", describe(settings, key), fetched.error()));
    }
    return {};
}

Status Remove(const Settings& settings, std::string_view key) {
    auto client = Client::Open(settings);
    if (!client) return fail(client.error());
    // Deleting a missing key succeeds on S3: look first, so a mistyped name is reported. A listing
    // rather than HEAD, whose error answers have no body to say what went wrong.
    Call look{"GET", "", {{"list-type", "2"}, {"prefix", std::string(key)}, {"max-keys", "1"}}, Body{}, {}, nullptr,
              0,     0};
    auto listed = exchange(*client, look);
    Result<Answer> removed = listed;
    if (listed) {
        auto first = ElementText(listed->body, "Key");
        removed = first == key ? exchange(*client, Call{"DELETE", std::string(key), {}, Body{}, {}, nullptr, 0, 0})
                               : fail(wrap(ErrNoSuchKey, "NoSuchKey: The specified key does not exist."));
    }
    if (!removed) return fail(wrap(removed.error(), "cannot delete {}: {}", describe(settings, key), removed.error()));
    return {};
}

}  // namespace zun::objstore
