#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/facts.hpp"
#include "host/text.hpp"

namespace zun::host {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    constexpr std::string_view blanks = " \t\r\v\f";
    std::size_t pos = 0;
    while (true) {
        pos = line.find_first_not_of(blanks, pos);
        if (pos == std::string_view::npos) break;
        auto end = line.find_first_of(blanks, pos);
        if (end == std::string_view::npos) end = line.size();
        result.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return result;
}

// A dotted name of `hostname` from a hosts file: on a line that names the
// host (by its bare name or by a name starting with "<host>."), the first
// name that starts with "<host>.".
std::string lookupDottedName(std::string_view hostname, const std::filesystem::path& hosts_path) {
    if (hostname.empty()) return {};
    std::ifstream hosts(hosts_path);
    if (!hosts) return {};
    const std::string prefix = std::string(hostname) + ".";
    std::string line;
    while (std::getline(hosts, line)) {
        std::string_view text = line;
        if (auto comment = text.find('#'); comment != std::string_view::npos) text = text.substr(0, comment);
        auto words = fields(text);
        if (words.size() < 2) continue;
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i].starts_with(prefix) && words[i].size() > prefix.size()) return std::string(words[i]);
        }
    }
    return {};
}

bool sameFile(const char* a, const char* b) {
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

FQDN GetFQDN() {
    char name[256] = {};
    std::string hostname;
    if (::gethostname(name, sizeof name - 1) == 0) hostname = name;
    return GetFQDN(hostname, "/etc/hosts");
}

FQDN GetFQDN(std::string_view hostname, const std::filesystem::path& hosts_path) {
    std::string name(hostname);
    if (name.find('.') == std::string::npos) {
        std::string dotted = lookupDottedName(name, hosts_path);
        if (!dotted.empty()) name = dotted;
    }
    if (auto dot = name.find('.'); dot != std::string::npos) {
        return {name, name.substr(0, dot), name.substr(dot + 1)};
    }
    return {name + ".local", name, "local"};
}

Result<OSVersion> GetOSVersionName() { return GetOSVersionName("/etc/os-release"); }

Result<OSVersion> GetOSVersionName(const std::filesystem::path& os_release_path) {
    OSVersion result;
    std::FILE* file = std::fopen(os_release_path.c_str(), "re");
    if (file == nullptr)
        return fail(errorf("Error loading os-release file open {}: {}", os_release_path.string(), errno_text(errno)));

    // Values in double quotes for NAME and VERSION_ID; VERSION_CODENAME as written.
    auto quoted = [](std::string_view line, std::string_view key, std::string& out) {
        if (line.size() > key.size() + 3 && line.starts_with(key) && line[key.size()] == '=' &&
            line[key.size() + 1] == '"' && line.back() == '"') {
            out = std::string(line.substr(key.size() + 2, line.size() - key.size() - 3));
        }
    };
    constexpr std::string_view codename_key = "VERSION_CODENAME=";

    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&buffer, &capacity, file)) >= 0) {
        if (static_cast<std::size_t>(length) > kMaxLine) break;
        std::string_view line(buffer, static_cast<std::size_t>(length));
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A line break inside a value cannot occur here; '.' in the patterns
        // matches anything else.
        quoted(line, "NAME", result.name);
        quoted(line, "VERSION_ID", result.versionID);
        if (line.size() > codename_key.size() && line.starts_with(codename_key)) {
            result.codename = std::string(line.substr(codename_key.size()));
        }
    }
    std::free(buffer);
    // Nothing was written: a failed close loses nothing.
    std::fclose(file);
    result.name = std::string(trimBlanks(result.name));
    result.versionID = std::string(trimBlanks(result.versionID));
    result.codename = std::string(trimBlanks(result.codename));
    return result;
}

void Debounce(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

Result<std::string> WorkingDir() {
    const char* pwd = std::getenv("PWD");
    if (pwd != nullptr && pwd[0] == '/' && sameFile(pwd, ".")) return std::string(pwd);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(errorf("getwd: {}", ec.message()));
    return cwd.string();
}

Project GetProject() {
    auto cwd = WorkingDir();
    if (!cwd) return {};
    return {*cwd, BaseName(*cwd)};
}

Result<std::string> UserHomeDir(const std::string& username) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwnam_r(username.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr) return std::string(entry.pw_dir);
    std::string cause = rc == 0 ? "user: unknown user " + username
                                : fmt::format("user: lookup username {}: {}", username, errno_text(rc));
    return fail(errorf("user lookup for {} failed: {}", Quote(username), cause));
}

Result<std::string> UserConfigDir(const std::string& username) {
    auto home = UserHomeDir(username);
    if (!home) return fail(home.error());
    return (std::filesystem::path(*home) / ".config").string();
}

Result<std::string> CurrentUserConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] != '\0') {
        if (xdg[0] != '/') return fail(Error("path in $XDG_CONFIG_HOME is relative"));
        return std::string(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    }
    return std::string(home) + "/.config";
}

}  // namespace zun::host
