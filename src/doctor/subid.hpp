#pragma once

// /etc/subuid and /etc/subgid: which host IDs an account may map into
// containers. The daemon (running as root) accepts a raw.idmap entry only for
// host IDs that root's ranges there cover.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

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

// One entry of the ID map the daemon applied to a running instance (its
// config key volatile.idmap.current): host IDs hostID .. hostID+range-1
// appear inside as nsID .. nsID+range-1, for users, groups or both.
struct IdmapEntry {
    bool isUID = false;
    bool isGID = false;
    std::uint64_t hostID = 0;
    std::uint64_t nsID = 0;
    std::uint64_t range = 0;
    bool operator==(const IdmapEntry&) const = default;
};

// The daemon's JSON list ([{"Isuid":true,"Isgid":false,"Hostid":1000000,
// "Nsid":0,"Maprange":65536}, ...]). Fails on anything else.
Result<std::vector<IdmapEntry>> ParseIdmapReport(std::string_view json);

// True when `entries` map host ID `id` onto `inside`, as a user and as a group.
bool MapsHostID(const std::vector<IdmapEntry>& entries, std::uint64_t id, std::uint64_t inside);

}  // namespace zun::doctor
