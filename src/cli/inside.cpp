#include "cli/inside.hpp"

#include <cstdio>

#include "incus/transport.hpp"

namespace zun::cli {

namespace {

Result<std::uint32_t> parseID(const std::string& text, std::string_view what) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 10) return fail(errorf("invalid {} {}", what, text));
    for (char c : text) {
        if (c < '0' || c > '9') return fail(errorf("invalid {} {}", what, text));
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xffffffffULL) return fail(errorf("invalid {} {}", what, text));
    return static_cast<std::uint32_t>(value);
}

// The body of a recorded log the operation names, removed once read so that
// the daemon's log directory does not fill up.
Result<std::string> takeLog(const incus::Connection& connection, const nlohmann::json& output, const char* fd) {
    if (!output.is_object() || !output.contains(fd) || !output[fd].is_string()) return std::string();
    const std::string path = output[fd].get<std::string>();
    incus::RawRequest request;
    request.path = {path};
    auto response = connection.Raw(request);
    if (!response) return fail(response.error());
    if (response->status != 200) return fail(incus::ResponseError(*response));
    incus::RawRequest remove;
    remove.method = "DELETE";
    remove.path = {path};
    (void)connection.Raw(remove);
    return std::move(response->body);
}

}  // namespace

Result<Recorded> RunRecorded(const config::ZunIncus& settings, const incus::Instance& instance,
                             const std::string& username, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    auto user = instance.GetUser(settings, username);
    if (!user) return fail(wrap(user.error(), "could not get user {}: {}", username, user.error()));
    auto uid = parseID(user->Uid, "UID");
    if (!uid) return fail(uid.error());
    auto gid = parseID(user->Gid, "GID");
    if (!gid) return fail(gid.error());

    nlohmann::ordered_json environment = {{"HOME", user->Home}};
    for (const auto& entry : env) {
        auto equals = entry.find('=');
        if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    nlohmann::ordered_json request = {
        {"command", args},
        {"environment", environment},
        {"wait-for-websocket", false},
        {"interactive", false},
        {"record-output", true},
        {"user", *uid},
        {"group", *gid},
    };

    auto connection = incus::Connect(settings);
    if (!connection) return fail(wrap(connection.error(), "could not connect to incus: {}", connection.error()));
    auto started = connection->Query("POST", {"/1.0/instances/", instance.Name, "exec"}, request);
    if (!started) return fail(wrap(started.error(), "could not execute command: {}", started.error()));
    auto operation = incus::DecodeOperation(started->metadata);
    if (!operation) return fail(wrap(operation.error(), "could not execute command: {}", operation.error()));
    auto finished = connection->Wait(*operation);
    if (!finished) return fail(finished.error());

    Recorded recorded;
    const nlohmann::json& metadata = finished->metadata;
    if (metadata.contains("return") && metadata["return"].is_number_integer()) {
        recorded.exitCode = metadata["return"].get<int>();
    }
    const nlohmann::json output = metadata.contains("output") ? metadata["output"] : nlohmann::json();
    auto out = takeLog(*connection, output, "1");
    if (!out) return fail(wrap(out.error(), "could not read the command's output: {}", out.error()));
    auto err = takeLog(*connection, output, "2");
    if (!err) return fail(wrap(err.error(), "could not read the command's output: {}", err.error()));
    recorded.out = std::move(*out);
    recorded.err = std::move(*err);
    return recorded;
}

Status RunShown(const config::ZunIncus& settings, const incus::Instance& instance, const std::string& username,
                const std::vector<std::string>& args) {
    auto recorded = RunRecorded(settings, instance, username, args);
    if (!recorded) return fail(recorded.error());
    std::fwrite(recorded->out.data(), 1, recorded->out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(recorded->err.data(), 1, recorded->err.size(), stderr);
    std::fflush(stderr);
    if (recorded->exitCode != 0) {
        return fail(errorf("{} exited with status {}", args.empty() ? "command" : args.front(), recorded->exitCode));
    }
    return {};
}

}  // namespace zun::cli
