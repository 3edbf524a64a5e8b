#include "ui/terminal.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zun::ui::term {
namespace {

// What the signal handlers need to put the terminal back and to take it
// again. Forms do not nest, so one slot is enough.
struct ActiveTerminal {
    std::atomic<bool> active{false};
    std::atomic<bool> redraw{false};
    int in_fd = -1;
    int out_fd = -1;
    termios saved{};
    termios raw{};
};
ActiveTerminal g_active;

// Signals that end the program unless handled: the terminal is restored,
// then the signal goes on to what was there before (its default action,
// or a handler of someone else).
constexpr std::array<int, 17> kEndingSignals = {
    SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
    SIGPROF, SIGXCPU, SIGXFSZ, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,
};
// Signals that stop it: the terminal is restored before the stop and raw
// mode comes back on SIGCONT (with a redraw, as the shell wrote meanwhile).
constexpr std::array<int, 3> kStopSignals = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t kHandled = kEndingSignals.size() + kStopSignals.size() + 1;

struct Installed {
    int signo = 0;
    bool active = false;
    struct sigaction previous {};
};
std::array<Installed, kHandled> g_installed{};

Installed* installedFor(int signo) {
    for (auto& slot : g_installed) {
        if (slot.active && slot.signo == signo) return &slot;
    }
    return nullptr;
}

void restoreTerminal() {
    tcsetattr(g_active.in_fd, TCSANOW, &g_active.saved);
    static constexpr char kShowCursor[] = "\x1b[?25h\r\n";
    [[maybe_unused]] ssize_t ignored = write(g_active.out_fd, kShowCursor, sizeof kShowCursor - 1);
}

extern "C" void RestoreAndEnd(int signo) {
    if (g_active.active.exchange(false)) restoreTerminal();
    if (Installed* slot = installedFor(signo)) {
        sigaction(signo, &slot->previous, nullptr);
        slot->active = false;
    } else {
        signal(signo, SIG_DFL);
    }
    // Delivered with the previous disposition once this handler returns.
    raise(signo);
}

extern "C" void RestoreAndStop(int signo) {
    const int saved_errno = errno;
    if (g_active.active) restoreTerminal();
    struct sigaction ours {};
    sigaction(signo, nullptr, &ours);
    signal(signo, SIG_DFL);
    raise(signo);
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, signo);
    sigprocmask(SIG_UNBLOCK, &pending, nullptr);  // the process stops here until SIGCONT
    sigprocmask(SIG_BLOCK, &pending, nullptr);
    sigaction(signo, &ours, nullptr);
    errno = saved_errno;
}

extern "C" void RetakeTerminal(int /*signo*/) {
    const int saved_errno = errno;
    // Only in the foreground: a job continued in the background must leave
    // the terminal to the shell; its next read stops it again.
    const pid_t foreground = tcgetpgrp(g_active.in_fd);
    if (g_active.active && (foreground == -1 || foreground == getpgrp())) {
        tcsetattr(g_active.in_fd, TCSANOW, &g_active.raw);
        g_active.redraw = true;
    }
    errno = saved_errno;
}

void install(std::size_t& next, int signo, void (*handler)(int)) {
    struct sigaction current {};
    sigaction(signo, nullptr, &current);
    // A signal the caller ignores (nohup, a shell without job control) stays ignored.
    if (current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restoring the terminal from the background must not stop us.
    sigaddset(&action.sa_mask, SIGTTOU);
    Installed& slot = g_installed[next++];
    slot.signo = signo;
    slot.active = sigaction(signo, &action, &slot.previous) == 0;
}

void InstallSignalHandlers() {
    std::size_t next = 0;
    for (int signo : kEndingSignals) install(next, signo, RestoreAndEnd);
    for (int signo : kStopSignals) install(next, signo, RestoreAndStop);
    install(next, SIGCONT, RetakeTerminal);
}

void RemoveSignalHandlers() {
    for (auto& slot : g_installed) {
        if (slot.active) sigaction(slot.signo, &slot.previous, nullptr);
        slot.active = false;
    }
}

std::size_t Utf8Length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

Result<RawMode> RawMode::Enter(int in_fd, int out_fd) {
    termios saved{};
    if (tcgetattr(in_fd, &saved) != 0) {
        int code = errno;
        return fail(errorf("cannot read terminal attributes: {}", errno_text(code)));
    }
    termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Signal handlers first, so a signal between the two calls still finds
    // the saved attributes.
    g_active.in_fd = in_fd;
    g_active.out_fd = out_fd;
    g_active.saved = saved;
    g_active.raw = raw;
    g_active.redraw = false;
    g_active.active = true;
    InstallSignalHandlers();
    if (tcsetattr(in_fd, TCSANOW, &raw) != 0) {
        int code = errno;
        g_active.active = false;
        RemoveSignalHandlers();
        return fail(errorf("cannot put terminal into raw mode: {}", errno_text(code)));
    }
    return RawMode(in_fd, saved);
}

RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_) { other.fd_ = -1; }

RawMode::~RawMode() {
    if (fd_ < 0) return;
    g_active.active = false;
    tcsetattr(fd_, TCSANOW, &saved_);
    RemoveSignalHandlers();
}

Status KeyReader::Fill(bool wait) {
    if (!wait) {
        // An escape byte alone is the Escape key unless the rest of a
        // sequence follows right behind it.
        pollfd pfd{fd_, POLLIN, 0};
        int ready;
        do ready = poll(&pfd, 1, 30);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) return {};
    }
    char buffer[256];
    ssize_t got;
    do got = read(fd_, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR && !g_active.redraw);
    // Interrupted by a continue: the caller redraws before reading on.
    if (got < 0 && errno == EINTR) return {};
    if (got < 0) {
        int code = errno;
        return fail(errorf("cannot read from terminal: {}", errno_text(code)));
    }
    if (got == 0) return fail(errorf("cannot read from terminal: end of input"));
    pending_.append(buffer, static_cast<std::size_t>(got));
    return {};
}

Result<Key> KeyReader::Next() {
    while (pending_.empty()) {
        if (g_active.redraw.exchange(false)) return Key{KeyType::Redraw, {}};
        if (auto filled = Fill(true); !filled) return fail(filled.error());
    }
    auto take = [this](std::size_t n, KeyType type) {
        Key key{type, pending_.substr(0, n)};
        pending_.erase(0, n);
        return key;
    };

    const auto first = static_cast<unsigned char>(pending_[0]);
    switch (first) {
        case 0x01: return take(1, KeyType::CtrlA);
        case 0x03: return take(1, KeyType::CtrlC);
        case 0x05: return take(1, KeyType::CtrlE);
        case 0x09: return take(1, KeyType::Tab);
        case 0x0B: return take(1, KeyType::CtrlK);
        case 0x0A:
        case 0x0D: return take(1, KeyType::Enter);
        case 0x15: return take(1, KeyType::CtrlU);
        case 0x08:
        case 0x7F: return take(1, KeyType::Backspace);
        default: break;
    }
    if (first == 0x1B) {
        if (pending_.size() == 1) {
            if (auto filled = Fill(false); !filled) return fail(filled.error());
            if (pending_.size() == 1) return take(1, KeyType::Escape);
        }
        if (pending_[1] != '[' && pending_[1] != 'O') return take(1, KeyType::Escape);
        // CSI / SS3: parameters, then one final byte in 0x40-0x7E.
        std::size_t end = 2;
        while (true) {
            while (end < pending_.size() && (pending_[end] < 0x40 || pending_[end] > 0x7E)) ++end;
            if (end < pending_.size()) break;
            if (auto filled = Fill(false); !filled) return fail(filled.error());
            if (end >= pending_.size()) return take(pending_.size(), KeyType::Unknown);
        }
        const std::string_view sequence(pending_.data() + 2, end - 1);
        KeyType type = KeyType::Unknown;
        if (sequence == "A")
            type = KeyType::Up;
        else if (sequence == "B")
            type = KeyType::Down;
        else if (sequence == "C")
            type = KeyType::Right;
        else if (sequence == "D")
            type = KeyType::Left;
        else if (sequence == "H" || sequence == "1~" || sequence == "7~")
            type = KeyType::Home;
        else if (sequence == "F" || sequence == "4~" || sequence == "8~")
            type = KeyType::End;
        else if (sequence == "Z")
            type = KeyType::BackTab;
        else if (sequence == "3~")
            type = KeyType::Delete;
        return take(end + 1, type);
    }
    if (first < 0x20) return take(1, KeyType::Unknown);

    const std::size_t length = Utf8Length(first);
    while (pending_.size() < length) {
        if (auto filled = Fill(false); !filled) return fail(filled.error());
        if (pending_.size() < length) return take(pending_.size(), KeyType::Unknown);
    }
    return take(length, KeyType::Char);
}

std::size_t VisibleWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E)) ++i;
            continue;
        }
        if ((c & 0xC0) != 0x80) ++width;
    }
    return width;
}

Status WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            return fail(errorf("cannot write to terminal: {}", errno_text(code)));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::size_t Screen::Columns() const {
    winsize size{};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;  // unknown: lines are taken not to wrap
}

Status Screen::Draw(const std::vector<std::string>& lines, std::optional<std::pair<std::size_t, std::size_t>> cursor) {
    const std::size_t columns = Columns();
    auto rows_of = [columns](std::size_t width) {
        return columns == 0 || width == 0 ? std::size_t{1} : (width + columns - 1) / columns;
    };

    std::string out = "\x1b[?25l";
    if (cursor_row_ > 0) out += fmt::format("\x1b[{}A", cursor_row_);
    out += "\r\x1b[J";

    std::size_t rows = 0;
    std::size_t cursor_row = 0, cursor_column = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\r\n";
        out += lines[i];
        if (cursor && cursor->first == i) {
            cursor_row = rows + (columns ? cursor->second / columns : 0);
            cursor_column = columns ? cursor->second % columns : cursor->second;
        }
        rows += rows_of(VisibleWidth(lines[i]));
    }
    total_rows_ = rows;
    const std::size_t last_row = rows == 0 ? 0 : rows - 1;
    if (cursor) {
        if (last_row > cursor_row) out += fmt::format("\x1b[{}A", last_row - cursor_row);
        out += "\r";
        if (cursor_column > 0) out += fmt::format("\x1b[{}C", cursor_column);
        out += "\x1b[?25h";
        cursor_row_ = cursor_row;
    } else {
        cursor_row_ = last_row;
    }
    return WriteAll(fd_, out);
}

void Screen::Forget() {
    cursor_row_ = 0;
    total_rows_ = 0;
}

Status Screen::Finish() {
    std::string out;
    const std::size_t last_row = total_rows_ == 0 ? 0 : total_rows_ - 1;
    if (last_row > cursor_row_) out += fmt::format("\x1b[{}B", last_row - cursor_row_);
    out += "\r\n\x1b[?25h";
    cursor_row_ = 0;
    total_rows_ = 0;
    return WriteAll(fd_, out);
}

}  // namespace zun::ui::term
