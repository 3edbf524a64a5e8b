#include "odoo/fingerprints.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/json.hpp"
#include "host/fd.hpp"
#include "host/files.hpp"
#include "odoo/addons.hpp"
#include "pwhash/digest.hpp"

namespace zun::odoo {

namespace fs = std::filesystem;

namespace {

// Names Odoo never loads: compiled files, caches, hidden entries, editor backups.
bool ignored(const std::string& name) {
    return name.empty() || name.front() == '.' || name == "__pycache__" || name.back() == '~' ||
           name.ends_with(".pyc") || name.ends_with(".pyo");
}

struct Entry {
    std::string relative;
    bool link = false;
};

Result<std::vector<Entry>> addonEntries(const fs::path& addonDir) {
    std::vector<Entry> entries;
    std::error_code code;
    fs::recursive_directory_iterator walk(addonDir, fs::directory_options::none, code);
    if (code) return fail(errorf("cannot read {}: {}", addonDir.string(), code.message()));
    for (; walk != fs::recursive_directory_iterator(); walk.increment(code)) {
        if (code) break;
        const fs::directory_entry& entry = *walk;
        if (ignored(entry.path().filename().string())) {
            if (entry.is_directory(code) && !entry.is_symlink(code)) walk.disable_recursion_pending();
            continue;
        }
        const std::string relative = entry.path().lexically_relative(addonDir).string();
        if (entry.is_symlink(code)) {
            entries.push_back({relative, true});
        } else if (entry.is_regular_file(code)) {
            entries.push_back({relative, false});
        }
    }
    if (code) return fail(errorf("cannot read {}: {}", addonDir.string(), code.message()));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
    return entries;
}

Status feedFile(pwhash::Sha256& digest, const fs::path& path) {
    host::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid()) return fail(errorf("open {}: {}", path.string(), errno_text(errno)));
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errorf("read {}: {}", path.string(), errno_text(errno)));
        if (n == 0) return {};
        if (auto fed = digest.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !fed) return fed;
    }
}

}  // namespace

Result<std::string> AddonFingerprint(const fs::path& addonDir) {
    auto entries = addonEntries(addonDir);
    if (!entries) return fail(entries.error());
    auto digest = pwhash::Sha256::Begin();
    if (!digest) return fail(digest.error());
    for (const Entry& entry : *entries) {
        // Kind and name end with a NUL, which no path holds: a name can never
        // run on into the content and look like another file.
        std::string head = (entry.link ? "link " : "file ") + entry.relative;
        head.push_back('\0');
        if (auto fed = digest->Update(head); !fed) return fail(fed.error());
        const fs::path path = addonDir / entry.relative;
        if (entry.link) {
            std::error_code code;
            const fs::path target = fs::read_symlink(path, code);
            if (code) return fail(errorf("cannot read link {}: {}", path.string(), code.message()));
            std::string text = target.string();
            text.push_back('\0');
            if (auto fed = digest->Update(text); !fed) return fail(fed.error());
            continue;
        }
        if (auto fed = feedFile(*digest, path); !fed) return fail(fed.error());
        if (auto fed = digest->Update(std::string_view("\0", 1)); !fed) return fail(fed.error());
    }
    return digest->HexDigest();
}

Result<Fingerprints> CurrentFingerprints(const fs::path& dir) {
    Fingerprints current;
    for (const auto& [name, path] : FindAddons({dir})) {
        if (ignored(name)) continue;
        auto print = AddonFingerprint(path);
        if (!print) return fail(print.error());
        current[name] = *print;
    }
    return current;
}

fs::path FingerprintFile(const fs::path& project) { return project / ".zun" / "addons.json"; }

Result<Fingerprints> LoadFingerprints(const fs::path& file) {
    auto text = host::ReadRegularFile(file);
    if (!text) {
        if (text.error().is(host::ErrNoSuchFile)) return Fingerprints{};
        return fail(text.error());
    }
    const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return fail(errorf("{}: not a JSON object", file.string()));
    Fingerprints recorded;
    for (const auto& [name, print] : doc.items()) {
        if (!print.is_string()) return fail(errorf("{}: the entry of {} is not a string", file.string(), name));
        recorded[name] = print.get<std::string>();
    }
    return recorded;
}

Status RecordFingerprints(const fs::path& project, const fs::path& file, const Fingerprints& updated) {
    auto recorded = LoadFingerprints(file);
    if (!recorded) return fail(recorded.error());
    for (const auto& [name, print] : updated) (*recorded)[name] = print;
    std::error_code code;
    fs::create_directories(file.parent_path(), code);
    if (code) return fail(errorf("cannot create {}: {}", file.parent_path().string(), code.message()));
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [name, print] : *recorded) doc[name] = print;
    return host::WriteFileAtomic(file, config::Prettyprint(doc) + "\n", 0644, {.beneath = project});
}

std::vector<std::string> ChangedAddons(const Fingerprints& current, const Fingerprints& recorded) {
    std::vector<std::string> changed;
    for (const auto& [name, print] : current) {
        auto seen = recorded.find(name);
        if (seen == recorded.end() || seen->second != print) changed.push_back(name);
    }
    return changed;
}

}  // namespace zun::odoo
