#include "snapshot/names.hpp"

#include <fmt/format.h>

namespace zun::snapshot {

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Error refused(std::string_view name, std::string_view why) {
    std::string shown;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        shown +=
            (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
    }
    return errorf("invalid snapshot name \"{}\": {}", shown, why);
}

}  // namespace

Status CheckName(std::string_view name) {
    if (name.empty()) return fail(refused(name, "it is empty"));
    if (name.size() > kMaxNameLength) {
        return fail(refused(name, fmt::format("it is longer than {} characters", kMaxNameLength)));
    }
    if (!isAlnum(name.front())) return fail(refused(name, "it must start with a letter or a digit"));
    for (char c : name) {
        if (!isAlnum(c) && c != '.' && c != '_' && c != '-') {
            return fail(refused(name, "use only letters, digits, '.', '_' and '-'"));
        }
    }
    if (name.find("..") != std::string_view::npos) return fail(refused(name, "it must not contain \"..\""));
    return {};
}

}  // namespace zun::snapshot
