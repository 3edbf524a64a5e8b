#include "config/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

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

std::string GitCloneBase() {
    std::string base = fromEnv("ZUN_GIT_BASE_URL", "https://github.com/odoo");
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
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
