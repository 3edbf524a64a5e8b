#pragma once

// Free disk space and when it becomes a problem.

#include <cstdint>
#include <string>

#include "doctor/check.hpp"

namespace zun::doctor {

struct DiskSpace {
    std::uint64_t free = 0;   // bytes available to the user
    std::uint64_t total = 0;  // bytes of the file system or pool
};

// Below these, a database restore or an image import fails half way.
inline constexpr std::uint64_t kFailBelowBytes = 1ULL << 30;  // 1 GiB
inline constexpr unsigned kFailBelowPercent = 2;
// Below these, a few backups or a new image fill it.
inline constexpr std::uint64_t kWarnBelowBytes = 5ULL << 30;  // 5 GiB
inline constexpr unsigned kWarnBelowPercent = 10;

// Fail when less than 1 GiB or 2 % is free, Warn under 5 GiB or 10 %,
// else Ok. A total of 0 (nothing known) is Ok.
Level DiskLevel(const DiskSpace& space);

// "12.3 GiB free of 100.0 GiB (12%)".
std::string DescribeSpace(const DiskSpace& space);

}  // namespace zun::doctor
