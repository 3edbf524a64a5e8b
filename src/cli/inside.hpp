#pragma once

// Commands run inside an instance without a terminal: the daemon records
// their output, which is shown (or returned) once they end. For set-up steps
// that must work from a script, where no terminal is at hand.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/zunconf.hpp"
#include "incus/instance.hpp"

namespace zun::cli {

struct Recorded {
    int exitCode = 0;
    std::string out;
    std::string err;
};

// Runs `args` in `instance` as `username` (looked up in the instance's
// /etc/passwd; HOME is that entry's home) with the extra `env` entries
// ("NAME=value"). Fails when the command cannot be run at all.
Result<Recorded> RunRecorded(const config::ZunIncus& settings, const incus::Instance& instance,
                             const std::string& username, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {});

// RunRecorded, then its output on standard output and standard error; a
// non-zero exit status is an error ("<program> exited with status N").
Status RunShown(const config::ZunIncus& settings, const incus::Instance& instance, const std::string& username,
                const std::vector<std::string>& args);

}  // namespace zun::cli
