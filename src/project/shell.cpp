#include "project/shell.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "host/fd.hpp"
#include "host/files.hpp"
#include "ui/session.hpp"

namespace zun::project {

namespace {

// An unsigned decimal number below 2^32.
Result<std::uint32_t> parseID(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (code == std::errc::result_out_of_range) return fail(errorf("value out of range"));
    if (code != std::errc() || end != text.data() + text.size() || text.empty()) return fail(errorf("invalid syntax"));
    if (value > std::numeric_limits<std::uint32_t>::max()) return fail(errorf("value out of range"));
    return static_cast<std::uint32_t>(value);
}

incus::ExecControl toControl(const ui::SessionEvent& event) {
    if (event.kind == ui::SessionEvent::Kind::Resize)
        return {incus::ExecControl::Kind::Resize, 0, event.size.width, event.size.height};
    return {incus::ExecControl::Kind::Signal, event.signal, 0, 0};
}

Result<incus::ExecRequest> buildRequest(const incus::UnixUser& user, const incus::ExecSpec& shell) {
    auto uid = parseID(user.Uid);
    if (!uid) return fail(wrap(uid.error(), "invalid UID {}: {}", user.Uid, uid.error()));
    auto gid = parseID(user.Gid);
    if (!gid) return fail(wrap(gid.error(), "invalid GID {}: {}", user.Gid, gid.error()));
    incus::ExecRequest request;
    request.command = shell.Args;
    request.environment = incus::BuildEnvironment(user.Home, incus::HostEnvironment(), shell.Env);
    request.user = *uid;
    request.group = *gid;
    request.cwd = shell.Cwd;
    return request;
}

}  // namespace

namespace {

// The session user's entry in the instance's /etc/passwd.
Result<incus::UnixUser> lookUpUser(incus::Client& client, const incus::Instance& instance,
                                   const std::string& username) {
    auto user = instance.GetUser(client, username);
    if (!user) return fail(wrap(user.error(), "could not get user {}: {}", username, user.error()));
    return user;
}

// The session itself, as `user` (looked up by the caller); `in` is what the
// command reads (standard input, or the read end of a pipe holding a given
// text).
Status runSessionAs(incus::Client& client, const incus::Instance& instance, const incus::UnixUser& user,
                    const incus::ExecSpec& shell, SessionMode mode, int in, int out = STDOUT_FILENO,
                    int err = STDERR_FILENO) {
    auto request = buildRequest(user, shell);
    if (!request) return fail(request.error());

    const bool terminal = mode == SessionMode::Terminal;
    request->interactive = terminal;
    if (terminal) {
        if (auto usable = CheckSessionMode(mode); !usable) return usable;
        auto size = ui::GetTerminalSize(STDIN_FILENO).value_or(ui::TerminalSize{80, 24});
        request->width = size.width;
        request->height = size.height;
    }

    auto session = ui::SessionTerminal::Open({.fd = STDIN_FILENO, .raw = terminal});
    if (!session) return fail(session.error());
    incus::ExecStreams streams;
    streams.in = in;
    streams.out = out;
    streams.err = err;
    streams.events_fd = (*session)->EventFd();
    streams.take_events = [&session] {
        std::vector<incus::ExecControl> messages;
        for (const auto& event : (*session)->TakeEvents()) messages.push_back(toControl(event));
        return messages;
    };
    auto status = incus::ExecInstance(client, instance.Name, *request, streams);
    if (!status) return fail(status.error());
    if (*status != 0) return fail(Error::withExitStatus("", *status));
    return {};
}

Status runSession(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                  SessionMode mode, int in, int out = STDOUT_FILENO, int err = STDERR_FILENO) {
    auto user = lookUpUser(client, instance, shell.Username);
    if (!user) return fail(user.error());
    return runSessionAs(client, instance, *user, shell, mode, in, out, err);
}

// A pipe whose read end yields `text` and then its end.
Result<host::Fd> pipeWithText(std::string_view text) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errorf("cannot make a pipe: {}", std::strerror(errno)));
    host::Fd reader(ends[0]);
    host::Fd writer(ends[1]);
    // A text larger than the pipe's buffer would block here with no reader.
    if (text.size() > static_cast<std::size_t>(::fcntl(writer.get(), F_GETPIPE_SZ))) {
        return fail(errorf("input of {} bytes is too large for a pipe", text.size()));
    }
    while (!text.empty()) {
        const ssize_t n = ::write(writer.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errorf("cannot write to a pipe: {}", std::strerror(errno)));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return reader;
}

}  // namespace

Status CheckSessionMode(SessionMode mode) {
    if (mode == SessionMode::Terminal && !isatty(STDIN_FILENO)) return fail(ErrNoTerminal);
    return {};
}

Status HintNoTerminal(Status status, std::string_view example) {
    if (status || !status.error().is(ErrNoTerminal)) return status;
    return fail(status.error().withHint(fmt::format("use -T to run without a terminal: {}", example)));
}

Status ShellCmd(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                SessionMode mode) {
    return runSession(client, instance, shell, mode, STDIN_FILENO);
}

namespace {

// A line of a libpq password file that matches every connection: the
// password with its backslashes and colons escaped.
std::string passwordFileLine(std::string_view password) {
    std::string line = "*:*:*:*:";
    for (char c : password) {
        if (c == '\\' || c == ':') line += '\\';
        line += c;
    }
    line += '\n';
    return line;
}

// Runs the command ("$@") with the password file open as descriptor 3 and
// its name already gone: nothing is left behind in the instance, however
// the session ends (zun killed included). Files of this user left by runs
// that died before their command started are removed on the way; a minute
// old, none can be about to be opened. The name and arguments are
// parameters of the script, never part of it.
constexpr const char* kPasswordFileScript =
    "f=$1; shift; exec 3<\"$f\" || exit 1; rm -f -- \"$f\"; "
    "find /tmp -maxdepth 1 -name '.zun-pgpass-*' -user \"$(id -u)\" -mmin +1 -delete 2>/dev/null; "
    "PGPASSFILE=/dev/fd/3 exec \"$@\"";

// A name no one inside can guess and prepare a link at.
std::string passwordFilePath() {
    std::random_device random;
    return fmt::format("/tmp/.zun-pgpass-{:08x}{:08x}{:08x}", random(), random(), random());
}

}  // namespace

namespace {

Status runWithPassword(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                       SessionMode mode, std::string_view password, int in, int out, int err) {
    if (password.find_first_of("\r\n") != std::string_view::npos) {
        return fail(errorf("the database password contains a line break"));
    }
    auto user = lookUpUser(client, instance, shell.Username);
    if (!user) return fail(user.error());
    auto uid = parseID(user->Uid);
    if (!uid) return fail(wrap(uid.error(), "invalid UID {}: {}", user->Uid, uid.error()));
    auto gid = parseID(user->Gid);
    if (!gid) return fail(wrap(gid.error(), "invalid GID {}: {}", user->Gid, gid.error()));

    const std::string path = passwordFilePath();
    if (auto pushed = instance.PushFile(client, path, passwordFileLine(password), *uid, *gid, 0600); !pushed) {
        return fail(pushed.error());
    }
    incus::ExecSpec withFile = shell;
    withFile.Args = {"/bin/sh", "-c", kPasswordFileScript, "zun-psql", path};
    withFile.Args.insert(withFile.Args.end(), shell.Args.begin(), shell.Args.end());
    // The user read above: reading /etc/passwd again costs the daemon a
    // file transfer out of the instance.
    auto ran = runSessionAs(client, instance, *user, withFile, mode, in, out, err);
    if (!ran) {
        // The script may not have run; a file it removed is gone already.
        (void)instance.DeleteFile(client, path);
        // The daemon names the program it started, the script's shell; the
        // one missing is the program the script runs.
        if (ran.error().exitStatus() == 127 && !shell.Args.empty()) {
            return fail(Error::withExitStatus("command not found: " + shell.Args[0], 127));
        }
    }
    return ran;
}

}  // namespace

Status ShellCmdWithPassword(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                            SessionMode mode, std::string_view password) {
    return runWithPassword(client, instance, shell, mode, password, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}

Status ShellCmdWithPasswordAndStreams(incus::Client& client, const incus::Instance& instance,
                                      const incus::ExecSpec& shell, std::string_view password, int in, int out,
                                      int err) {
    return runWithPassword(client, instance, shell, SessionMode::NoTerminal, password, in, out, err);
}

Status ShellCmdWithInput(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                         std::string_view input, int out, int err) {
    auto in = pipeWithText(input);
    if (!in) return fail(in.error());
    return runSession(client, instance, shell, SessionMode::NoTerminal, in->get(), out, err);
}

Status ShellCmdWithStreams(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell, int in,
                           int out) {
    return runSession(client, instance, shell, SessionMode::NoTerminal, in, out);
}

Status ShellCmdWithOutput(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                          int out) {
    host::Fd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (nothing.get() < 0) return fail(errorf("cannot open /dev/null: {}", std::strerror(errno)));
    return runSession(client, instance, shell, SessionMode::NoTerminal, nothing.get(), out, out);
}

namespace {

constexpr std::size_t kCapturedLimit = 64 * 1024;
constexpr std::size_t kCapturedLines = 20;

// The captured text without its trailing line break, cut after a number
// of lines that still fits on a screen.
std::string firstLines(std::string_view text) {
    std::string out;
    std::size_t lines = 0;
    while (!text.empty() && lines < kCapturedLines) {
        const auto newline = text.find('\n');
        if (!out.empty()) out += '\n';
        out += text.substr(0, newline);
        ++lines;
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    }
    if (!text.empty()) out += "\n...";
    return out;
}

}  // namespace

Result<std::string> RunQuietly(const std::function<Status(int out, int err)>& run) {
    host::Fd nothing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!nothing.valid()) return fail(errorf("open /dev/null: {}", std::strerror(errno)));
    auto file = host::AnonymousTempFile();
    if (!file) return fail(file.error());
    auto ran = run(nothing.get(), file->get());
    auto said = host::ReadFromStart(file->get(), kCapturedLimit);
    const std::string text = said ? firstLines(*said) : std::string();
    if (!ran) {
        if (text.empty()) return fail(ran.error());
        return fail(ran.error().withHint(text));
    }
    return text;
}

}  // namespace zun::project
