#pragma once

// Commands run inside an instance over the daemon's exec API: what to run
// (ExecSpec), the exec request built from it, the control messages of a
// running session, and the session itself (ExecInstance). Nothing here
// touches the local terminal: the caller hands in the descriptors to copy
// and the events to pass on.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

// What to run inside an instance.
struct ExecSpec {
    std::string Username{};           // looked up in the instance's /etc/passwd
    std::string Cwd{};                // empty: the daemon's choice
    std::vector<std::string> Env{};   // "NAME=value" entries added last
    std::vector<std::string> Args{};  // argv; the first element is the program
};

// The exec object of the daemon's API.
struct ExecRequest {
    std::vector<std::string> command;
    std::map<std::string, std::string> environment;
    bool wait_for_websocket = true;
    bool interactive = true;
    int width = 0;
    int height = 0;
    bool record_output = false;
    std::uint32_t user = 0;
    std::uint32_t group = 0;
    std::string cwd;

    nlohmann::ordered_json ToJSON() const;
};

// The environment of a session, later rules overriding earlier ones: HOME is
// `home`; TERM, LANG, LC_ALL, PATH, SHELL, EDITOR, PAGER and every LC_*
// entry are copied from `hostEnv` ("NAME=value" entries, like environ) when
// set and not empty (LC_* also when empty); TERM defaults to "xterm";
// LC_ALL is "C.UTF-8" when absent while LANG is set; then the `extra`
// entries (entries without "=" are skipped).
std::map<std::string, std::string> BuildEnvironment(const std::string& home, const std::vector<std::string>& hostEnv,
                                                    const std::vector<std::string>& extra);

// The current process environment as "NAME=value" entries.
std::vector<std::string> HostEnvironment();

// A message for the session's control channel.
struct ExecControl {
    enum class Kind { Resize, Signal };
    Kind kind = Kind::Signal;
    int signal = 0;
    int width = 0;
    int height = 0;

    // The JSON text the daemon understands. A resize carries its sizes as
    // strings under "args"; the daemon silently ignores any other form.
    std::string ToJSON() const;
};

// The local ends of a session.
struct ExecStreams {
    int in = STDIN_FILENO;
    int out = STDOUT_FILENO;
    int err = STDERR_FILENO;  // non-interactive sessions only
    // Readable (poll) when control messages are waiting; -1 for none.
    int events_fd = -1;
    // Called when events_fd is readable; the messages to send, in order.
    std::function<std::vector<ExecControl>()> take_events;
    // After a SIGTERM is passed on, the command has this long to end; then
    // the session is ended here (exit status 143), whether or not the
    // command heeded the signal.
    std::chrono::milliseconds term_grace{std::chrono::seconds(3)};
};

// What the operation's wait endpoint says about a finished exec: its exit
// code, or the daemon's failure text.
struct ExecOutcome {
    std::optional<int> exit_code;
    std::string failure;
};

// The outcome from the wait endpoint's answer; members of the wrong type are
// errors, never read as they come.
Result<ExecOutcome> DecodeExecOutcome(const nlohmann::json& answer);

// The secrets of an exec's websockets by fd name ("control", "0" ...), from
// the operation of the exec request's answer.
Result<std::map<std::string, std::string>> ExecStreamSecrets(const Operation& operation);

// Runs `request` in instance `name` and copies the streams until the command
// has ended and all of its output has been written out. Interactive: one
// terminal stream (`in` to the command, its output to `out`); otherwise
// standard input, output and error separately, and the end of `in` closes
// the command's standard input. Returns the command's exit status.
// Errors: "could not connect to incus: ...", "could not execute command:
// ...", "command not found: <program>" (exit status 127), "command not
// executable: <program>" (126), the operation's failure text, or the
// session's transport failure. A session ended after the grace of a passed
// on SIGTERM returns 143.
Result<int> ExecInstance(Client& client, const std::string& name, const ExecRequest& request,
                         const ExecStreams& streams);

}  // namespace zun::incus
