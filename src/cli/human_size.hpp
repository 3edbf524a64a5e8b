#pragma once

// Sizes as people read them: "512 B", "3.4 MiB".

#include <cstdint>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace zun::cli {

// Bytes below 1 KiB exactly, larger sizes in the largest binary unit (up to
// TiB) with one decimal.
inline std::string humanSize(std::uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace zun::cli
