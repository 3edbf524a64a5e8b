#pragma once

// A wait that shows it is alive: on a terminal, one line on standard error
// that counts the seconds ("Creating db from pgdg-trixie... 4s") and is
// cleared when the wait ends; elsewhere the line once, plainly, so that a
// log shows what was waited for.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zun::ui {

class ElapsedLine {
public:
    explicit ElapsedLine(std::string text);
    ~ElapsedLine();
    ElapsedLine(const ElapsedLine&) = delete;
    ElapsedLine& operator=(const ElapsedLine&) = delete;

    // Ends the line (cleared on a terminal); the time it was shown.
    std::chrono::steady_clock::duration Done();

private:
    void tick();

    std::string text_;
    std::chrono::steady_clock::time_point start_;
    bool live_;
    bool done_ = false;
    std::mutex mutex_;
    std::condition_variable stop_;
    std::thread thread_;
};

}  // namespace zun::ui
