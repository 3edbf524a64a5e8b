#pragma once

// Sessions inside instances for the commands: the user lookup, the
// environment, the local terminal, and the exec session itself.

#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "config/zunconf.hpp"
#include "incus/exec.hpp"
#include "incus/instance.hpp"

namespace zun::project {

// The account a project instance's sessions run as when none is named: the
// Odoo user of the image.
inline constexpr const char* kOdooUser = "odoo";

// How a session meets the local side.
enum class SessionMode {
    // One terminal stream on the terminal of standard input, in raw mode;
    // standard input must be a terminal ("stdin is not a terminal").
    Terminal,
    // Standard input, output and error carried separately, no raw mode:
    // for pipes, files and scripts.
    NoTerminal,
};

// The failure of a terminal session without a terminal.
inline const Error ErrNoTerminal = Error::sentinel("stdin is not a terminal");

// Fails with ErrNoTerminal when `mode` needs a terminal that is not there:
// checked before anything is asked of the daemon.
Status CheckSessionMode(SessionMode mode);

// `status`, with a hint when it failed for want of a terminal: the command
// has -T, shown at work in `example` ("echo ls | zun exec -T").
Status HintNoTerminal(Status status, std::string_view example);

// Runs `shell` in `instance` as shell.Username from the instance's
// /etc/passwd. A failed user lookup fails with "could not get user <name>:
// <cause>". SIGINT, SIGTERM and SIGHUP are
// passed on to the command during the session, window size changes too.
// A command that ends with a non-zero status gives an error without text
// that asks for that exit status.
Status ShellCmd(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                SessionMode mode = SessionMode::Terminal);

// Runs `shell` (psql or another libpq client) like ShellCmd with `password`
// in a password file that only the session's user can read, named by
// PGPASSFILE and removed when the session ends. The daemon passes a
// session's environment to a helper process in its argument list, where
// every account of the host could read a PGPASSWORD. A password with a line
// break cannot be written there and is refused.
Status ShellCmdWithPassword(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                            SessionMode mode, std::string_view password);

// ShellCmdWithPassword without a terminal, reading standard input from `in`
// and writing standard output to `out` and standard error to `err`, as
// ShellCmdWithStreams.
Status ShellCmdWithPasswordAndStreams(incus::Client& client, const incus::Instance& instance,
                                      const incus::ExecSpec& shell, std::string_view password, int in, int out,
                                      int err = STDERR_FILENO);

// Runs `shell` like ShellCmd without a terminal, with `input` as the
// command's standard input instead of ours: text that must not appear in
// any argument list. `input` must fit in a pipe's buffer. Its standard
// output and error go to `out` and `err`.
Status ShellCmdWithInput(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                         std::string_view input, int out = STDOUT_FILENO, int err = STDERR_FILENO);

// Runs `shell` like ShellCmd without a terminal, reading its standard input
// from `in` and writing its standard output to `out` (descriptors the caller
// owns): a stream, such as a database dump, that never passes through a file.
Status ShellCmdWithStreams(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell, int in,
                           int out);

// Runs `shell` like ShellCmd without a terminal, with nothing on its
// standard input and its standard output and error both written to `out`:
// a program whose log the caller reads as it comes.
Status ShellCmdWithOutput(incus::Client& client, const incus::Instance& instance, const incus::ExecSpec& shell,
                          int out);
// Runs `run` with the command's standard output dropped (its results, such
// as psql's rows, are no data of ours) and its standard error in a temporary
// file, so that what it says never lands in the middle of zun's own lines.
// A failure carries that text (at most its first lines) as its hint, shown
// under the failure's line; a success gives the text, for the caller to
// show or drop.
Result<std::string> RunQuietly(const std::function<Status(int out, int err)>& run);

}  // namespace zun::project
