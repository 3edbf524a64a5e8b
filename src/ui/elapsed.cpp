#include "ui/elapsed.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "ui/style.hpp"

namespace zun::ui {

ElapsedLine::ElapsedLine(std::string text)
    : text_(std::move(text)), start_(std::chrono::steady_clock::now()), live_(::isatty(STDERR_FILENO) == 1) {
    if (!live_) {
        Step.Println(text_);
        return;
    }
    thread_ = std::thread([this] { tick(); });
}

ElapsedLine::~ElapsedLine() { Done(); }

void ElapsedLine::tick() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
        fmt::print(stderr, "\r\033[K{} {}s", Step.Render(text_), seconds.count());
        std::fflush(stderr);
        if (stop_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) break;
    }
    fmt::print(stderr, "\r\033[K");
    std::fflush(stderr);
}

std::chrono::steady_clock::duration ElapsedLine::Done() {
    const auto took = std::chrono::steady_clock::now() - start_;
    {
        std::lock_guard lock(mutex_);
        if (done_) return took;
        done_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable()) thread_.join();
    return took;
}

}  // namespace zun::ui
