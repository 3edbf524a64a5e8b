#include "ui/session.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace zun::ui {

namespace {

// Everything the signal handlers touch. Only async-signal-safe calls are
// made on it from a handler (write, tcsetattr, kill, sigaction, raise).
struct ActiveSession {
    std::atomic<bool> active{false};
    std::atomic<bool> raw{false};  // raw mode currently applied
    int tty_fd = -1;
    termios saved{};
    termios rawSettings{};
    int queue_read = -1;
    int queue_write = -1;
};
ActiveSession g_session;

// Signals queued for the remote side, and the ones that manage the terminal.
constexpr std::array<int, 4> kQueued = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};
constexpr std::array<int, 2> kFatal = {SIGQUIT, SIGPIPE};
constexpr std::array<int, 2> kJobControl = {SIGTSTP, SIGCONT};
constexpr std::size_t kHandled = kQueued.size() + kFatal.size() + kJobControl.size();
std::array<int, kHandled> g_signals{};
std::array<struct sigaction, kHandled> g_previous{};

void queueSignal(int signo) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full queue drops the signal rather than blocking the handler.
    [[maybe_unused]] ssize_t ignored = write(g_session.queue_write, &byte, 1);
}

void applyRaw() {
    if (g_session.tty_fd >= 0 && tcsetattr(g_session.tty_fd, TCSADRAIN, &g_session.rawSettings) == 0)
        g_session.raw = true;
}

void restoreTerminal() {
    if (g_session.raw.exchange(false)) tcsetattr(g_session.tty_fd, TCSADRAIN, &g_session.saved);
}

extern "C" void onSessionSignal(int signo) {
    const int saved_errno = errno;
    switch (signo) {
        case SIGTSTP:
            // Hand the terminal back to the shell while stopped.
            restoreTerminal();
            kill(getpid(), SIGSTOP);
            break;
        case SIGCONT:
            if (g_session.tty_fd >= 0) {
                applyRaw();
                queueSignal(SIGWINCH);  // the window may have changed meanwhile
            }
            break;
        case SIGQUIT:
        case SIGPIPE:
            restoreTerminal();
            signal(signo, SIG_DFL);
            raise(signo);
            break;
        default:
            queueSignal(signo);
    }
    errno = saved_errno;
}

void installHandlers() {
    std::size_t i = 0;
    auto install = [&i](int signo) {
        struct sigaction action {};
        action.sa_handler = onSessionSignal;
        sigemptyset(&action.sa_mask);
        // Reads and writes of the session go on after a handler ran.
        action.sa_flags = SA_RESTART;
        g_signals[i] = signo;
        sigaction(signo, &action, &g_previous[i]);
        ++i;
    };
    for (int signo : kQueued) install(signo);
    for (int signo : kFatal) install(signo);
    for (int signo : kJobControl) install(signo);
}

void removeHandlers() {
    for (std::size_t i = 0; i < kHandled; ++i) sigaction(g_signals[i], &g_previous[i], nullptr);
}

Status openQueue() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        int code = errno;
        return fail(errorf("cannot create the signal queue: {}", errno_text(code)));
    }
    g_session.queue_read = fds[0];
    g_session.queue_write = fds[1];
    return {};
}

void closeQueue() {
    close(g_session.queue_read);
    close(g_session.queue_write);
    g_session.queue_read = g_session.queue_write = -1;
}

}  // namespace

std::optional<TerminalSize> GetTerminalSize(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
    return TerminalSize{size.ws_col, size.ws_row};
}

Result<std::unique_ptr<SessionTerminal>> SessionTerminal::Open(Options options) {
    if (g_session.active.exchange(true)) return fail(errorf("another session is active"));
    g_session.tty_fd = -1;
    if (options.raw) {
        termios saved{};
        if (tcgetattr(options.fd, &saved) != 0) {
            int code = errno;
            g_session.active = false;
            return fail(errorf("could not set terminal to raw mode: {}", errno_text(code)));
        }
        g_session.saved = saved;
        g_session.rawSettings = saved;
        cfmakeraw(&g_session.rawSettings);
        g_session.rawSettings.c_cc[VMIN] = 1;
        g_session.rawSettings.c_cc[VTIME] = 0;
    }
    if (auto opened = openQueue(); !opened) {
        g_session.active = false;
        return fail(opened.error());
    }
    std::unique_ptr<SessionTerminal> session(new SessionTerminal());
    session->options_ = options;
    // Handlers first, so that a signal arriving right after the switch to
    // raw mode already finds the saved settings.
    if (options.raw) g_session.tty_fd = options.fd;
    installHandlers();
    if (options.raw) {
        if (tcsetattr(options.fd, TCSADRAIN, &g_session.rawSettings) != 0) {
            int code = errno;
            removeHandlers();
            closeQueue();
            g_session.tty_fd = -1;
            g_session.active = false;
            session.reset();
            return fail(errorf("could not set terminal to raw mode: {}", errno_text(code)));
        }
        g_session.raw = true;
    }
    return session;
}

SessionTerminal::~SessionTerminal() {
    removeHandlers();
    closeQueue();
    restoreTerminal();
    g_session.tty_fd = -1;
    g_session.active = false;
}

int SessionTerminal::EventFd() const { return g_session.queue_read; }

std::vector<SessionEvent> SessionTerminal::TakeEvents() {
    std::vector<SessionEvent> events;
    unsigned char buffer[64];
    for (;;) {
        ssize_t got = read(g_session.queue_read, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const int signo = buffer[i];
            if (signo != SIGWINCH) {
                events.push_back({SessionEvent::Kind::Signal, signo, {}});
            } else if (options_.raw) {
                if (auto size = GetTerminalSize(options_.fd))
                    events.push_back({SessionEvent::Kind::Resize, 0, *size});
            }
        }
    }
    return events;
}

}  // namespace zun::ui
