#include "doctor/disk.hpp"

#include <array>

#include <fmt/format.h>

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

std::string HumanBytes(std::uint64_t bytes) {
    static constexpr std::array<const char*, 6> units = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    long double value = static_cast<long double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", static_cast<double>(value), units[unit]);
}

std::string DescribeSpace(const DiskSpace& space) {
    if (space.total == 0) return fmt::format("{} free", HumanBytes(space.free));
    const auto percent = static_cast<unsigned>(static_cast<long double>(space.free) * 100 / space.total);
    return fmt::format("{} free of {} ({}%)", HumanBytes(space.free), HumanBytes(space.total), percent);
}

}  // namespace zun::doctor
