#pragma once

// Lexical path helpers and small text helpers; no file system access.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zun::host {

// Lexical path helpers with the semantics of Go's path/filepath:
// CleanPath("/a//b/../c/") is "/a/c", CleanPath("") is ".";
// BaseName("/a/b/") is "b", BaseName("") is "."; JoinPath skips empty
// elements and cleans the result (JoinPath("", "x") is "x").
std::string CleanPath(std::string_view path);
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view first, std::string_view second);

// A size as people read it: bytes below 1 KiB exactly ("512 B"), larger
// sizes in the largest binary unit up to PiB with one decimal ("1.5 KiB",
// "12.3 GiB").
std::string HumanSize(std::uint64_t bytes);

// Go-style %q quoting of a string: double quotes, backslash escapes.
std::string Quote(std::string_view text);

// `text` with ASCII letters upper-cased; other bytes unchanged.
std::string ToUpper(std::string_view text);

// `text` as it may be shown on a terminal: control characters (ESC, CR,
// backspace, ...), C1 controls and bytes that are not UTF-8 are written as
// Go-style escapes (\x1b), so a name cannot move the cursor or restyle the
// screen. Everything else is unchanged.
std::string Printable(std::string_view text);

// `url` with the password of its user information replaced by "xxxxx"
// (http://user:xxxxx@host/); other text is returned unchanged.
std::string RedactURL(std::string_view url);

// True when some element of `list` equals `value`.
bool ExistsIn(const std::vector<std::string>& list, std::string_view value);

}  // namespace zun::host
