#include "cli/progress_line.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "host/text.hpp"

namespace zun::cli {

ProgressLine::ProgressLine() : shown_(::isatty(STDERR_FILENO) == 1) {}

void ProgressLine::Show(std::string_view label, std::uint64_t done, std::uint64_t total) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool newLabel = !drawn_ || label != label_;
    const bool finished = total > 0 && done >= total;
    if (!newLabel && !finished && now - last_ < std::chrono::milliseconds(200)) return;
    if (label != label_ || started_ == std::chrono::steady_clock::time_point{}) {
        label_ = std::string(label);
        started_ = now;
    }
    last_ = now;
    drawn_ = true;
    std::string amount = host::HumanSize(done);
    if (total > 0) amount += " of " + host::HumanSize(total);
    const double seconds = std::chrono::duration<double>(now - started_).count();
    std::string rate;
    if (seconds > 0)
        rate = "  " + host::HumanSize(static_cast<std::uint64_t>(static_cast<double>(done) / seconds)) + "/s";
    fmt::print(stderr, "\r\033[K  {} {}{}", label_, amount, rate);
    std::fflush(stderr);
}

std::function<void(std::string_view, std::uint64_t)> ProgressLine::Callback() {
    if (!shown_) return {};
    return [this](std::string_view label, std::uint64_t bytes) { Show(label, bytes); };
}

void ProgressLine::Done() {
    if (!drawn_) return;
    fmt::print(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace zun::cli
