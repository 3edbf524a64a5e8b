#pragma once

// A real pseudo-terminal for driving forms in tests: the code under test
// gets the slave side, the test types into the master and reads the screen.

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace zun::ui::testing {

class Pty {
public:
    Pty() {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) std::abort();
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() {
        HangUp();
        close(slave_);
    }

    int slave() const { return slave_; }

    void Send(std::string_view keys) { [[maybe_unused]] ssize_t written = write(master_, keys.data(), keys.size()); }

    // Closes the master side: the slave then reads end of input / EIO.
    void HangUp() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    // Reads output until the latest frame contains `text`.
    bool WaitFor(std::string_view text, int timeout_ms = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Frame().find(text) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // Reads whatever arrives within `timeout_ms`.
    void Drain(int timeout_ms = 100) {
        while (ReadSome(timeout_ms)) {
        }
    }

    // Everything the program wrote, escape codes included.
    const std::string& raw() const { return output_; }

    // The plain text of the latest drawing: what follows the last
    // clear-to-end-of-screen, without escape codes, lines ended by '\n'.
    std::string Frame() const {
        std::size_t start = output_.rfind("\x1b[J");
        start = start == std::string::npos ? 0 : start + 3;
        return Plain(std::string_view(output_).substr(start));
    }

    static std::string Plain(std::string_view text) {
        std::string plain;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
                i += 2;
                while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E)) ++i;
                continue;
            }
            if (text[i] != '\r') plain += text[i];
        }
        return plain;
    }

    // Waits for an asynchronous form; hangs up the terminal first if it has
    // not finished in time, so a stuck form fails the test instead of
    // blocking it.
    template <class T>
    T Await(std::future<T>& result, int timeout_ms = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            ReadSome(0);
            if (std::chrono::steady_clock::now() > deadline) HangUp();
        }
        Drain(20);
        return result.get();
    }

private:
    bool ReadSome(int timeout_ms) {
        if (master_ < 0) return false;
        pollfd pfd{master_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string output_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace zun::ui::testing
