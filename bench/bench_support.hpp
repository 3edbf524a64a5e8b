// Helpers the benchmarks share: a timed loop and a Python anchor run
// without a shell.
#pragma once

#include <chrono>
#include <string>

// The unit tests' way of starting python3 without a shell.
#include "../tests/unit/test_support.hpp"

namespace zun::bench {

// Runs /usr/bin/python3 -c script with input on standard input (none when
// empty); returns standard output, empty when python3 cannot be started.
inline std::string runPython(const std::string& script, const std::string& input = {}) {
    return test::runPython(script, input).output;
}

struct Timing {
    int runs = 0;
    double seconds = 0;
};

// Calls once() repeatedly until at least `seconds` have passed and records
// how many calls that took; false as soon as once() reports a wrong result.
template <typename Once>
bool timeRepeatedly(double seconds, Once once, Timing& timing) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    timing = {};
    do {
        if (!once()) return false;
        ++timing.runs;
        elapsed = std::chrono::steady_clock::now() - start;
        timing.seconds = elapsed.count();
    } while (elapsed.count() < seconds);
    return true;
}

}  // namespace zun::bench
