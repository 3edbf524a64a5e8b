#pragma once

// A transfer's progress on one line of standard error, redrawn in place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zun::cli {

// Drawn only when standard error is a terminal, at most five times a second;
// a new label and the last byte of a known total are drawn at once. Cleared
// by Done() and when it goes out of scope.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine() { Done(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // "  <label> <done>[ of <total>]  <rate>/s", the rate since the label
    // was first shown.
    void Show(std::string_view label, std::uint64_t done, std::uint64_t total = 0);

    // Show for callers that report (label, bytes); empty when nothing is
    // drawn, so they can skip the work of reporting.
    std::function<void(std::string_view, std::uint64_t)> Callback();

    void Done();

private:
    bool shown_;
    bool drawn_ = false;
    std::string label_;
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace zun::cli
