#include "doctor/subid.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace zun::doctor {

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || code != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::optional<SubIDRange> parseLine(std::string_view line) {
    const auto firstColon = line.find(':');
    if (firstColon == std::string_view::npos || firstColon == 0) return std::nullopt;
    const auto secondColon = line.find(':', firstColon + 1);
    if (secondColon == std::string_view::npos) return std::nullopt;
    auto first = number(line.substr(firstColon + 1, secondColon - firstColon - 1));
    auto count = number(line.substr(secondColon + 1));
    if (!first || !count) return std::nullopt;
    return SubIDRange{std::string(line.substr(0, firstColon)), *first, *count};
}

}  // namespace

SubIDFile ParseSubIDs(std::string_view text) {
    SubIDFile file;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, newline));
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        ++number;
        if (line.empty() || line.front() == '#') continue;
        if (auto range = parseLine(line)) {
            file.ranges.push_back(std::move(*range));
        } else {
            file.badLines.push_back(number);
        }
    }
    return file;
}

bool CoversID(const std::vector<SubIDRange>& ranges, const std::vector<std::string>& owners, std::uint64_t id) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const SubIDRange& range) {
        if (std::find(owners.begin(), owners.end(), range.owner) == owners.end()) return false;
        // id - first never underflows once id >= first, so a range reaching the
        // top of the number space cannot overflow.
        return id >= range.first && id - range.first < range.count;
    });
}

}  // namespace zun::doctor
