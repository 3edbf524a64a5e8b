#include "doctor/subid.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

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

Result<std::vector<IdmapEntry>> ParseIdmapReport(std::string_view json) {
    const auto list = nlohmann::json::parse(json, nullptr, false);
    if (!list.is_array()) return fail(Error("the daemon's idmap is not a list"));
    std::vector<IdmapEntry> entries;
    for (const auto& item : list) {
        if (!item.is_object()) return fail(Error("an entry of the daemon's idmap is not an object"));
        const auto flag = [&](const char* key) {
            const auto found = item.find(key);
            return found != item.end() && found->is_boolean() && found->get<bool>();
        };
        const auto id = [&](const char* key) -> std::optional<std::uint64_t> {
            const auto found = item.find(key);
            if (found == item.end() || !found->is_number_unsigned()) return std::nullopt;
            return found->get<std::uint64_t>();
        };
        const auto host = id("Hostid"), ns = id("Nsid"), range = id("Maprange");
        if (!host || !ns || !range) return fail(Error("an entry of the daemon's idmap lacks its IDs"));
        entries.push_back({flag("Isuid"), flag("Isgid"), *host, *ns, *range});
    }
    return entries;
}

bool MapsHostID(const std::vector<IdmapEntry>& entries, std::uint64_t id, std::uint64_t inside) {
    const auto maps = [&](bool IdmapEntry::*kind) {
        return std::any_of(entries.begin(), entries.end(), [&](const IdmapEntry& entry) {
            return entry.*kind && id >= entry.hostID && id - entry.hostID < entry.range &&
                   entry.nsID + (id - entry.hostID) == inside;
        });
    };
    return maps(&IdmapEntry::isUID) && maps(&IdmapEntry::isGID);
}

}  // namespace zun::doctor
