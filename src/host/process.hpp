#pragma once

// Running host programs without a shell.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zun::host {

// Runs `cmd` (looked up on PATH, no shell) with `args`, sharing this
// process's standard input, output and error, and waits for it.
// Fails with "failed to exec command <cause>", where the cause is the start
// failure or "exit status N" / "signal: <name>".
Status ShellCmd(const std::string& cmd, const std::vector<std::string>& args);

// Like ShellCmd, with the program's standard output sent to standard error:
// for programs whose chatter ("HEAD is now at ...") is no data of ours.
Status ShellCmdOnStderr(const std::string& cmd, const std::vector<std::string>& args);

// Whether an executable `program` is in a directory of $PATH, where the
// functions here look it up.
bool OnPath(std::string_view program);

struct TerseOutput {
    std::string output;  // standard output and standard error, interleaved as written
    Status status;       // on failure "err: <cause>"
};

// Runs `cmd` with standard output and standard error captured together.
// Standard input is /dev/null. The captured bytes are returned on failure too.
// `environment` holds "NAME=value" entries set for the program on top of
// this process's environment.
TerseOutput ShellCmdTerse(const std::string& cmd, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment = {});

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no descriptor opened later (a socket, an eventfd) takes a standard
// stream's number and is read or written as one. Call it before anything
// else opens a descriptor.
void OpenClosedStandardStreams();

}  // namespace zun::host
