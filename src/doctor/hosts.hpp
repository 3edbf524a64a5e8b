#pragma once

// The zun block of /etc/hosts against the addresses the containers have now.

#include <string>
#include <string_view>
#include <vector>

namespace zun::doctor {

// One line of the block: an address (empty for a container that had none)
// and the host name written after it.
struct HostsEntry {
    std::string address;
    std::string name;
    bool operator==(const HostsEntry&) const = default;
};

// The entries of the lines between the markers: the first field is the
// address and the second the name. A container without an address is a
// comment, "# <name> (stopped)" or "# <name> (no address)", as `hosts`
// writes it; a line of one field (what older versions wrote) is a name
// without an address too.
std::vector<HostsEntry> ParseHostsEntries(const std::vector<std::string>& blockLines);

struct HostsVerdict {
    enum class Kind { Current, NoBlock, Unreadable, Stale } kind = Kind::Current;
    // For Stale: "acme.local: /etc/hosts says 10.0.0.5, the container has
    // 10.0.0.7",
    // "shop is missing", "old.local has no container". For Unreadable: why.
    std::vector<std::string> differences;
};

// Compares the block in `hostsText` with `want`: one entry per container
// (project containers and the database server) with its current address
// (empty when it has none). Entries are matched by container name, the host
// name up to its first dot, so the block is current whatever domain it was
// written with. Order and spacing do not matter.
HostsVerdict CompareHostsBlock(std::string_view hostsText, const std::vector<HostsEntry>& want);

}  // namespace zun::doctor
