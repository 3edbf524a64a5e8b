#pragma once

// The listing behind `ps`: every instance's status in one request, then the
// address of only the running instances asked for.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "incus/instance.hpp"

namespace zun::incus {

// The instances whose names are in `names`, in the daemon's order, with
// their state and the IPv4 address of eth0 (asked only of running ones). An
// instance that disappears while listing is left out. Fails when the listing
// itself fails. With `locations`, the cluster member of each listed instance
// goes there when the daemon is a cluster.
Result<std::vector<Instance>> ListInstances(Client& client, const std::set<std::string>& names,
                                            std::map<std::string, std::string>* locations = nullptr);

}  // namespace zun::incus
