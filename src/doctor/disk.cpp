#include "doctor/disk.hpp"

#include <array>

#include <fmt/format.h>

#include "host/text.hpp"

namespace zun::doctor {

namespace {

// Whether `free` is under `percent` % of `total`, without overflow.
bool underPercent(const DiskSpace& space, unsigned percent) {
    return static_cast<long double>(space.free) * 100 < static_cast<long double>(space.total) * percent;
}

}  // namespace

Level DiskLevel(const DiskSpace& space) {
    if (space.total == 0) return Level::Ok;
    if (space.free < kFailBelowBytes || underPercent(space, kFailBelowPercent)) return Level::Fail;
    if (space.free < kWarnBelowBytes || underPercent(space, kWarnBelowPercent)) return Level::Warn;
    return Level::Ok;
}

std::string DescribeSpace(const DiskSpace& space) {
    if (space.total == 0) return fmt::format("{} free", host::HumanSize(space.free));
    const auto percent = static_cast<unsigned>(static_cast<long double>(space.free) * 100 / space.total);
    return fmt::format("{} free of {} ({}%)", host::HumanSize(space.free), host::HumanSize(space.total), percent);
}

}  // namespace zun::doctor
