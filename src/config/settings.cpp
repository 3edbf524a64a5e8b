#include "config/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "host/text.hpp"

namespace zun::config {
namespace {

std::string fromEnv(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return std::string(fallback);
    return value;
}

}  // namespace

std::string ImageDownloadBase() {
    std::string base = fromEnv("ZUN_IMAGE_BASE_URL", "https://f003.backblazeb2.com/file/zun-images/");
    if (!base.ends_with('/')) base += '/';
    return base;
}

namespace {

// git@host:path, the scp-like form of an SSH address.
bool isScpLike(std::string_view base) {
    if (!base.starts_with("git@")) return false;
    const std::string_view rest = base.substr(4);
    const auto colon = rest.find(':');
    return colon != std::string_view::npos && colon > 0 && rest.substr(0, colon).find('/') == std::string_view::npos;
}

bool hasControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Result<std::string> GitCloneBase() {
    std::string base = fromEnv("ZUN_GIT_BASE_URL", "https://github.com/odoo");
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    // Git reads an address that starts with "-" as an option
    // (--upload-pack=<command> runs a command), so only addresses pass.
    const bool url = base.starts_with("https://") || base.starts_with("http://") || base.starts_with("ssh://") ||
                     base.starts_with("file://") || base.starts_with("/") || isScpLike(base);
    if (!url || hasControlCharacters(base)) {
        return fail(
            errorf("clone base {} must be a URL (https://, http://, ssh://, git@host:path, file://) "
                   "or an absolute path",
                   host::Quote(base)));
    }
    return base;
}

std::string InitialMasterPassword() { return fromEnv("ZUN_ODOO_MASTER_PASSWORD", "wrenfaltic"); }

std::string OdooQueryPassword() { return fromEnv("ZUN_ODOO_PASSWORD", "plomb"); }

std::chrono::seconds InstanceWaitTimeout() {
    constexpr std::chrono::seconds fallback{300};
    const std::string text = fromEnv("ZUN_WAIT_TIMEOUT", "");
    long long seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds <= 0) return fallback;
    return std::chrono::seconds(seconds);
}

}  // namespace zun::config
