// The exec request, the session environment and the control messages.

#include "incus/exec.hpp"

#include <climits>
#include <cstdint>
#include <string_view>

extern char** environ;

namespace zun::incus {

namespace {

// Host variables a session takes over, in this order.
constexpr std::string_view kCopied[] = {"TERM", "LANG", "LC_ALL", "PATH", "SHELL", "EDITOR", "PAGER"};

// Splits "NAME=value" at its first "="; false without one.
bool splitEntry(std::string_view entry, std::string& name, std::string& value) {
    auto equals = entry.find('=');
    if (equals == std::string_view::npos) return false;
    name = entry.substr(0, equals);
    value = entry.substr(equals + 1);
    return true;
}

// A member that must be a string when present: "" when absent or null.
Result<std::string> stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(errorf("{} is a {}, not a string", key, it->type_name()));
    return it->get<std::string>();
}

// An integer member: `otherwise` when absent or null.
Result<std::int64_t> integerMember(const nlohmann::json& object, const char* key, std::int64_t otherwise) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return otherwise;
    if (!it->is_number_integer()) return fail(errorf("{} is a {}, not an integer", key, it->type_name()));
    return it->get<std::int64_t>();
}

}  // namespace

Result<ExecOutcome> DecodeExecOutcome(const nlohmann::json& body) {
    if (body.is_discarded()) return fail(errorf("the answer is not JSON"));
    if (!body.is_object()) return fail(errorf("the answer is a {}, not an object", body.type_name()));
    auto type = stringMember(body, "type");
    if (!type) return fail(type.error());
    ExecOutcome outcome;
    if (*type == "error") {
        auto text = stringMember(body, "error");
        if (!text) return fail(text.error());
        outcome.failure = *text;
        return outcome;
    }
    auto metadata = body.find("metadata");
    if (metadata == body.end() || !metadata->is_object()) return fail(errorf("the answer carries no operation"));
    auto code = integerMember(*metadata, "status_code", 0);
    if (!code) return fail(code.error());
    if (*code == 200) {
        outcome.exit_code = 0;
        auto result = metadata->find("metadata");
        if (result != metadata->end() && result->is_object()) {
            auto value = integerMember(*result, "return", 0);
            if (!value) return fail(value.error());
            if (*value < INT32_MIN || *value > INT32_MAX) return fail(errorf("exit status {} is out of range", *value));
            outcome.exit_code = static_cast<int>(*value);
        }
        return outcome;
    }
    auto err = stringMember(*metadata, "err");
    if (!err) return fail(err.error());
    outcome.failure = *err;
    return outcome;
}

Result<std::map<std::string, std::string>> ExecStreamSecrets(const Operation& operation) {
    std::map<std::string, std::string> secrets;
    if (operation.metadata.is_null()) return secrets;
    if (!operation.metadata.is_object()) {
        return fail(errorf("the operation's metadata is a {}, not an object", operation.metadata.type_name()));
    }
    auto fds = operation.metadata.find("fds");
    if (fds == operation.metadata.end() || fds->is_null()) return secrets;
    if (!fds->is_object()) return fail(errorf("fds is a {}, not an object", fds->type_name()));
    for (const auto& [fd, secret] : fds->items()) {
        if (!secret.is_string())
            return fail(errorf("the secret of fd {} is a {}, not a string", fd, secret.type_name()));
        secrets[fd] = secret.get<std::string>();
    }
    return secrets;
}

nlohmann::ordered_json ExecRequest::ToJSON() const {
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (const auto& [name, value] : environment) env[name] = value;
    return {
        {"command", command},
        {"environment", env},
        {"wait-for-websocket", wait_for_websocket},
        {"interactive", interactive},
        {"width", width},
        {"height", height},
        {"record-output", record_output},
        {"user", user},
        {"group", group},
        {"cwd", cwd},
    };
}

std::map<std::string, std::string> BuildEnvironment(const std::string& home, const std::vector<std::string>& hostEnv,
                                                    const std::vector<std::string>& extra) {
    std::map<std::string, std::string> host;
    for (const auto& entry : hostEnv) {
        std::string name, value;
        // The first entry of a name is the one getenv() sees.
        if (splitEntry(entry, name, value)) host.emplace(name, value);
    }

    std::map<std::string, std::string> env;
    env["HOME"] = home;
    for (std::string_view name : kCopied) {
        auto found = host.find(std::string(name));
        if (found != host.end() && !found->second.empty()) env[found->first] = found->second;
    }
    for (const auto& entry : hostEnv) {
        std::string name, value;
        if (entry.size() > 3 && entry.starts_with("LC_") && splitEntry(entry, name, value)) env[name] = value;
    }
    if (!env.contains("TERM")) env["TERM"] = "xterm";
    if (auto lang = env.find("LANG"); !env.contains("LC_ALL") && lang != env.end() && !lang->second.empty())
        env["LC_ALL"] = "C.UTF-8";
    for (const auto& entry : extra) {
        std::string name, value;
        if (splitEntry(entry, name, value)) env[name] = value;
    }
    return env;
}

std::vector<std::string> HostEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::string ExecControl::ToJSON() const {
    nlohmann::ordered_json message;
    if (kind == Kind::Resize) {
        message["command"] = "window-resize";
        message["args"] = {{"width", std::to_string(width)}, {"height", std::to_string(height)}};
    } else {
        message["command"] = "signal";
        message["signal"] = signal;
    }
    return message.dump();
}

}  // namespace zun::incus
