// Files inside an instance through the daemon's files API, and the account
// lookups built on them.

#include <string_view>

#include "incus/instance.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

namespace {

std::string_view trimSpace(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string> splitAll(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The fields of the first line of a colon-separated account file whose
// first field is exactly `name`, each trimmed; empty when there is none.
std::vector<std::string> findEntry(std::string_view content, std::string_view name) {
    for (const auto& line : splitAll(trimSpace(content), '\n')) {
        auto fields = splitAll(line, ':');
        if (trimSpace(fields.front()) != name) continue;
        for (auto& field : fields) field = std::string(trimSpace(field));
        return fields;
    }
    return {};
}

// POST of a file with the owner, mode and type the daemon expects.
Status writeFile(Client& connection, const std::string& instance, const std::string& path, std::string_view content,
                 std::int64_t uid, std::int64_t gid, int mode) {
    RawRequest request;
    request.streamed = true;
    request.method = "POST";
    request.path = {"/1.0/instances/", instance, "files"};
    request.query = {{"path", path}};
    // The daemon reads the mode as octal only with a leading 0, and writes an
    // empty file unless the body is declared as raw bytes.
    request.headers = {
        "Content-Type: application/octet-stream",
        fmt::format("X-Incus-uid: {}", uid),
        fmt::format("X-Incus-gid: {}", gid),
        fmt::format("X-Incus-mode: {:04o}", mode),
        "X-Incus-type: file",
        "X-Incus-write: overwrite",
    };
    request.body = std::string(content);
    auto response = connection.Raw(request);
    if (!response) return fail(response.error());
    if (response->status != 200) return fail(ResponseError(*response));
    return {};
}

}  // namespace

Result<std::string> Instance::PullFile(Client& client, const std::string& path) const {
    if (auto connected = client.Connect(); !connected) {
        return fail(wrap(connected.error(), "could not connect to incus: {}", connected.error()));
    }
    RawRequest request;
    request.streamed = true;
    request.path = {"/1.0/instances/", Name, "files"};
    request.query = {{"path", path}};
    auto response = client.Raw(request);
    if (!response) return fail(wrap(response.error(), "could not pull file {}: {}", path, response.error()));
    if (response->status != 200) {
        Error cause = ResponseError(*response);
        return fail(wrap(cause, "could not pull file {}: {}", path, cause));
    }
    return std::move(response->body);
}

Status Instance::PushFile(Client& client, const std::string& path, std::string_view content, std::int64_t uid,
                          std::int64_t gid, int mode) const {
    if (auto connected = client.Connect(); !connected) {
        return fail(wrap(connected.error(), "could not connect to incus: {}", connected.error()));
    }
    if (auto written = writeFile(client, Name, path, content, uid, gid, mode); !written) {
        return fail(wrap(written.error(), "could not push file {}: {}", path, written.error()));
    }
    return {};
}

Status Instance::DeleteFile(Client& client, const std::string& path) const {
    if (auto connected = client.Connect(); !connected) {
        return fail(wrap(connected.error(), "could not connect to incus: {}", connected.error()));
    }
    RawRequest request;
    request.streamed = true;
    request.method = "DELETE";
    request.path = {"/1.0/instances/", Name, "files"};
    request.query = {{"path", path}};
    auto response = client.Raw(request);
    Status outcome;
    if (!response) {
        outcome = fail(response.error());
    } else if (response->status != 200) {
        outcome = fail(ResponseError(*response));
    }
    if (!outcome) return fail(wrap(outcome.error(), "could not delete file {}: {}", path, outcome.error()));
    return {};
}

Result<UnixUser> Instance::GetUser(Client& client, const std::string& username) const {
    auto content = PullFile(client, "/etc/passwd");
    if (!content) return fail(wrap(content.error(), "could not pull /etc/passwd: {}", content.error()));
    auto fields = findEntry(*content, username);
    if (fields.empty()) return fail(wrap(ErrNoSuchUser, "no user {} in /etc/passwd", username));
    if (fields.size() != 7) return fail(errorf("could not parse user {}", username));
    return UnixUser{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
}

}  // namespace zun::incus
