#include "textfmt/textfmt.hpp"

#include <cstddef>

namespace zun::textfmt {

std::string RightLen(std::string_view src, std::string_view pat, int length) {
    if (length <= 0) return {};
    if (pat.empty()) return std::string(src);
    const auto want = static_cast<std::size_t>(length);
    if (src.size() >= want) return std::string(src.substr(0, want));

    std::string out(src);
    out.reserve(want);
    while (out.size() + pat.size() <= want) out += pat;
    out += pat.substr(0, want - out.size());
    return out;
}

}  // namespace zun::textfmt
