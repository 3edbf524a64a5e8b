#pragma once

// The listing behind `ps`: every instance's status in one request, then the
// address of only the running instances asked for.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "incus/instance.hpp"

namespace zun::incus {

// What the answers of a listing may take: the listing itself (the objects
// of every instance, some kilobytes each), and the states asked in parallel,
// which share one budget.
inline constexpr std::size_t kMaxListing = std::size_t(64) << 20;
inline constexpr std::size_t kStateBudget = std::size_t(16) << 20;
inline constexpr std::size_t kMaxStateAnswer = std::size_t(4) << 20;
inline constexpr std::size_t kMinStateAnswer = std::size_t(16) << 10;

// The cap of each of `count` state answers asked together: their share of
// kStateBudget, within kMinStateAnswer and kMaxStateAnswer.
std::size_t StateAnswerCap(std::size_t count);

// The instances whose names are in `names`, in the daemon's order, with
// their state and the IPv4 address of eth0 (asked only of running ones). An
// instance that disappears while listing is left out. Fails when the listing
// itself fails. With `locations`, the cluster member of each listed instance
// goes there when the daemon is a cluster.
Result<std::vector<Instance>> ListInstances(Client& client, const std::set<std::string>& names,
                                            std::map<std::string, std::string>* locations = nullptr);

}  // namespace zun::incus
