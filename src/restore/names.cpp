#include "restore/names.hpp"

#include <sys/random.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace zun::restore {

namespace {

constexpr std::size_t kPrefixLength = 24;
constexpr std::size_t kRandomHexDigits = 12;

// The part of a unique name that comes from its base.
std::string prefixOf(const std::string& base) {
    std::string prefix;
    for (char c : base) {
        if (prefix.size() == kPrefixLength) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') prefix += c;
    }
    return prefix.empty() ? "zun" : prefix;
}

}  // namespace

std::string UniqueDatabaseName(const std::string& base, const std::string& tag) {
    unsigned char random[kRandomHexDigits / 2] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(now >> (8 * i));
    }
    std::string hex;
    for (unsigned char byte : random) hex += fmt::format("{:02x}", byte);
    return fmt::format("{}_{}_{}", prefixOf(base), tag, hex);
}

bool IsUniqueDatabaseName(std::string_view name, const std::string& base, std::string_view tag) {
    const std::string head = fmt::format("{}_{}_", prefixOf(base), tag);
    if (!name.starts_with(head) || name.size() != head.size() + kRandomHexDigits) return false;
    for (char c : name.substr(head.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string TimeName(std::chrono::system_clock::time_point when) {
    return fmt::format("{:%Y-%m-%dT%H-%M-%S}", std::chrono::floor<std::chrono::seconds>(when));
}

std::string TimeText(std::chrono::system_clock::time_point when) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(when));
}

}  // namespace zun::restore
