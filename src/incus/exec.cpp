// The exec request, the session environment and the control messages.

#include "incus/exec.hpp"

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

}  // namespace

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

std::map<std::string, std::string> BuildEnvironment(const std::string& home,
                                                    const std::vector<std::string>& hostEnv,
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
