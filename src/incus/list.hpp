#pragma once

// The listing behind `ps`: every instance's status in one request, then the
// address of only the running instances asked for.

#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "incus/instance.hpp"

namespace zun::incus {

// The instances whose names are in `names`, in the daemon's order, with
// their state and the IPv4 address of eth0 (asked only of running ones). An
// instance that disappears while listing is left out. Fails when the listing
// itself fails.
Result<std::vector<Instance>> ListInstances(Client& client, const std::set<std::string>& names);

}  // namespace zun::incus
