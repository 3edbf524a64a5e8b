#include "doctor/hosts.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "host/hostsfile.hpp"

namespace zun::doctor {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t\r", at), line.size());
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string containerOf(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

std::string shown(std::string_view address) { return address.empty() ? "no address" : std::string(address); }

// "# <name> (stopped)" or "# <name> (no address)": how `hosts` lists a
// container without an address. The name, or nothing for any other comment.
std::optional<std::string_view> unaddressedName(std::string_view line) {
    const auto hash = line.find_first_not_of(" \t");
    if (hash == std::string_view::npos || line[hash] != '#') return std::nullopt;
    const auto parts = fields(line.substr(hash + 1));
    if (parts.size() == 2 && (parts[1] == "(stopped)")) return parts[0];
    if (parts.size() == 3 && parts[1] == "(no" && parts[2] == "address)") return parts[0];
    return std::nullopt;
}

}  // namespace

std::vector<HostsEntry> ParseHostsEntries(const std::vector<std::string>& blockLines) {
    std::vector<HostsEntry> entries;
    for (const auto& line : blockLines) {
        const std::string_view text(line);
        if (auto name = unaddressedName(text)) {
            entries.push_back({"", std::string(*name)});
            continue;
        }
        const auto parts = fields(text.substr(0, text.find('#')));
        if (parts.size() == 1) entries.push_back({"", std::string(parts[0])});
        if (parts.size() >= 2) entries.push_back({std::string(parts[0]), std::string(parts[1])});
    }
    return entries;
}

HostsVerdict CompareHostsBlock(std::string_view hostsText, const std::vector<HostsEntry>& want) {
    auto lines = host::SplitHostsLines(hostsText);
    if (!lines) return {HostsVerdict::Kind::Unreadable, {lines.error().message()}};
    const host::HostsBlock block = host::FindHostsBlock(*lines);
    if (block.outOfOrder() || block.incomplete()) {
        return {HostsVerdict::Kind::Unreadable, {"its #ZUNBEGIN and #ZUNEND markers are out of order"}};
    }
    if (!block.begin) return {HostsVerdict::Kind::NoBlock, {}};

    const std::vector<std::string> inside(lines->begin() + static_cast<std::ptrdiff_t>(*block.begin) + 1,
                                          lines->begin() + static_cast<std::ptrdiff_t>(*block.end));
    std::map<std::string, HostsEntry> written;
    for (auto& entry : ParseHostsEntries(inside)) written.emplace(containerOf(entry.name), std::move(entry));

    HostsVerdict verdict;
    for (const auto& entry : want) {
        const std::string container = containerOf(entry.name);
        auto found = written.find(container);
        if (found == written.end()) {
            verdict.differences.push_back(fmt::format("{} is missing", container));
            continue;
        }
        if (found->second.address != entry.address) {
            verdict.differences.push_back(fmt::format("{}: /etc/hosts says {}, the container has {}",
                                                      found->second.name, shown(found->second.address),
                                                      shown(entry.address)));
        }
        written.erase(found);
    }
    for (const auto& [container, entry] : written) {
        verdict.differences.push_back(fmt::format("{} has no container", entry.name));
    }
    if (!verdict.differences.empty()) verdict.kind = HostsVerdict::Kind::Stale;
    return verdict;
}

}  // namespace zun::doctor
