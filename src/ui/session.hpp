#pragma once

// The local side of a session run inside a container: the terminal of
// standard input in raw mode, and the signals that belong to the remote
// command rather than to zun.

#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

#include "common/error.hpp"

namespace zun::ui {

struct TerminalSize {
    int width = 0;
    int height = 0;
    bool operator==(const TerminalSize&) const = default;
};

// The size of the terminal on `fd`; nullopt when it cannot be read or is 0.
std::optional<TerminalSize> GetTerminalSize(int fd);

// Something the remote side of a session must be told.
struct SessionEvent {
    enum class Kind { Resize, Signal };
    Kind kind = Kind::Signal;
    int signal = 0;     // Signal: the signal number
    TerminalSize size;  // Resize: the new size
    bool operator==(const SessionEvent&) const = default;
};

// While a SessionTerminal lives:
//  - with `raw`, the terminal on `fd` is in raw mode (keys such as Ctrl-C
//    are bytes for the remote side). The previous settings come back when
//    the object is destroyed (whatever the way out: return, exception), for
//    as long as zun is stopped by SIGTSTP (raw again after SIGCONT), and
//    before SIGQUIT or SIGPIPE end the program;
//  - SIGINT, SIGTERM and SIGHUP no longer end zun: they are queued as
//    Signal events; SIGWINCH is queued as a Resize with the new size of the
//    terminal on `fd` (when `raw`; without a terminal it is ignored).
// The previous signal dispositions are put back on destruction, before the
// terminal settings. One session at a time.
class SessionTerminal {
public:
    struct Options {
        int fd = STDIN_FILENO;
        bool raw = true;
    };

    // Fails with "could not set terminal to raw mode: <cause>" (nothing is
    // changed then), or when another session is active.
    static Result<std::unique_ptr<SessionTerminal>> Open(Options options);
    static Result<std::unique_ptr<SessionTerminal>> Open() { return Open(Options{}); }
    ~SessionTerminal();

    SessionTerminal(const SessionTerminal&) = delete;
    SessionTerminal& operator=(const SessionTerminal&) = delete;

    // Readable (poll) while events are waiting.
    int EventFd() const;
    // The events queued so far, oldest first; never blocks.
    std::vector<SessionEvent> TakeEvents();

private:
    SessionTerminal() = default;
    Options options_;
};

}  // namespace zun::ui
