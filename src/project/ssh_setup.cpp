#include "project/ssh_setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "config/zunconf.hpp"
#include "host/files.hpp"
#include "project/failure.hpp"
#include "project/shell.hpp"

namespace zun::project {

namespace {

namespace fs = std::filesystem;

Result<fs::path> homeDir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail(Error("$HOME is not defined"));
    return fs::path(home);
}

// Only a file that does not exist counts as missing; other failures to
// examine it are left to the read that follows.
Status mustExist(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return fail(errorf("stat {}: {}", path.string(), errno_text(ENOENT)));
    }
    return {};
}

Result<std::string> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(errorf("open {}: {}", path.string(), errno_text(errno)));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return fail(errorf("read {}: {}", path.string(), errno_text(errno)));
    return content.str();
}

// A decimal ID from /etc/passwd; anything else counts as 0.
std::int64_t parseID(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return 0;
    return value;
}

std::vector<std::string_view> splitLines(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        auto newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        content.remove_prefix(newline + 1);
    }
    return lines;
}

// The second ";"-separated field, or nullopt for a line with fewer fields.
std::optional<std::string_view> hostField(std::string_view line) {
    auto first = line.find(';');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(first + 1);
    return rest.substr(0, rest.find(';'));
}

}  // namespace

Result<std::string> ReplaceSSHConfigRow(std::string_view content, const std::string& row) {
    auto lines = splitLines(content);
    if (lines.empty()) return fail(Error("the file has no header line"));
    const std::string_view host = hostField(row).value_or("");
    std::string out(lines.front());
    out += '\n';
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Lines without a host field cannot be the project's; they stay as they are.
        if (hostField(lines[i]) == host) continue;
        out += lines[i];
        out += '\n';
    }
    out += row;
    out += '\n';
    return out;
}

std::string SSHKeyCommand(const std::string& key, bool privateKeyThere) {
    const std::string path = "~/.ssh/" + key;
    if (privateKeyThere) return fmt::format("ssh-keygen -y -f {0} > {0}.pub", path);
    return fmt::format("ssh-keygen -t ed25519 -f {}", path);
}

Status SSHKeyPush(const config::ZunConf& zun, incus::Client& client, const incus::Instance& instance,
                  const std::string& user) {
    auto home = homeDir();
    if (!home) return fail(wrap(home.error(), "ssh key file not found {}", home.error()));
    const std::string& keyName = zun.System.SSHKey;
    const fs::path private_key = *home / ".ssh" / keyName;
    const fs::path public_key = private_key.string() + ".pub";

    if (auto found = mustExist(private_key); !found) {
        return fail(contextError(found.error(), "ssh key file not found")
                        .withHint(fmt::format("make one with {}, or name yours in system.ssh_key of zun.yaml",
                                              SSHKeyCommand(keyName, false))));
    }
    if (auto found = mustExist(public_key); !found) {
        return fail(contextError(found.error(), "ssh pub file not found")
                        .withHint("make it with " + SSHKeyCommand(keyName, true)));
    }
    auto entry = instance.GetUser(client, user);
    if (!entry) return fail(contextError(entry.error(), "getting user"));
    auto key = readWhole(public_key);
    if (!key) return fail(wrap(key.error(), "failed to read ssh pub key: {}", key.error()));

    const std::string target = (fs::path(entry->Home) / ".ssh" / "authorized_keys").lexically_normal().string();
    if (auto pushed = instance.PushFile(client, target, *key, parseID(entry->Uid), parseID(entry->Gid), 0600);
        !pushed) {
        return fail(wrap(pushed.error(), "failed to push ssh key: {}", pushed.error()));
    }
    return {};
}

Status SSHConfigGenerate(const config::ZunConf& zun, incus::Client& client, const std::string& project) {
    auto instance = incus::GetInstance(client, project);
    if (!instance) return fail(wrap(instance.error(), "error getting instance {}", instance.error()));
    // A row without an address makes ssh reject the whole host list.
    if (instance->IP4.empty()) {
        return fail(errorf("{} has no IPv4 address: its row in ~/.ssh/sshconfig.csv is left as it was", project));
    }
    const std::string row = fmt::format("{};{}.{};{};{};{};{}", 10, project, zun.System.Domain, instance->IP4,
                                        kOdooUser, zun.System.SSHKey, 22);

    auto home = homeDir();
    if (!home) return fail(wrap(home.error(), "hosts file read failed {}", home.error()));
    const fs::path list = *home / ".ssh" / "sshconfig.csv";
    // The whole file is read before anything is written, so a failed or
    // partial read never becomes the new content. A first start finds none.
    auto content = host::Exists(list) ? readWhole(list) : Result<std::string>(std::string(kSSHConfigHeader) + "\n");
    if (!content) return fail(wrap(content.error(), "hosts file read failed {}", content.error()));
    auto updated = ReplaceSSHConfigRow(*content, row);
    if (!updated) {
        Error cause = errorf("{}: {}", list.string(), updated.error());
        return fail(wrap(cause, "hosts file read failed {}", cause));
    }
    if (auto written = host::WriteFileAtomic(list, *updated, 0666); !written) {
        return fail(wrap(written.error(), "hosts file write failed {}", written.error()));
    }
    return {};
}

}  // namespace zun::project
