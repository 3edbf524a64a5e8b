#pragma once

#include <string>
#include <string_view>

namespace zun::textfmt {

// `src` padded with repeats of `pat` or cut, to exactly `length` bytes.
// Empty for a length of 0 or less; `src` unchanged when `pat` is empty.
std::string RightLen(std::string_view src, std::string_view pat, int length);

}  // namespace zun::textfmt
