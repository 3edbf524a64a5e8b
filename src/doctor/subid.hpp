#pragma once

// /etc/subuid and /etc/subgid: which host IDs an account may map into
// containers. The daemon (running as root) accepts a raw.idmap entry only for
// host IDs that root's ranges there cover.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zun::doctor {

// One "<owner>:<first>:<count>" line; the owner is a login name or a number.
struct SubIDRange {
    std::string owner;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool operator==(const SubIDRange&) const = default;
};

struct SubIDFile {
    std::vector<SubIDRange> ranges;
    // 1-based numbers of the lines that are not a range (blank lines and
    // "#" comments are not counted).
    std::vector<std::size_t> badLines;
};

SubIDFile ParseSubIDs(std::string_view text);

// True when a range of one of `owners` holds `id` (first <= id < first + count).
bool CoversID(const std::vector<SubIDRange>& ranges, const std::vector<std::string>& owners, std::uint64_t id);

}  // namespace zun::doctor
