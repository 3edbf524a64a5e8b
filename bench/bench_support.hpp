// Helpers the benchmarks share: a timed loop and a Python anchor run
// without a shell.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

extern char** environ;

namespace zun::bench {

// Runs /usr/bin/python3 -c script with input on standard input (none when
// empty); returns standard output, empty when python3 cannot be started.
inline std::string runPython(const std::string& script, const std::string& input = {}) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = "/usr/bin/python3";
    std::string dashC = "-c";
    std::string code = script;
    char* argv[] = {python.data(), dashC.data(), code.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    for (std::size_t done = 0; rc == 0 && done < input.size();) {
        const ssize_t n = write(in[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(in[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return output;
}

struct Timing {
    int runs = 0;
    double seconds = 0;
};

// Calls once() repeatedly until at least `seconds` have passed and records
// how many calls that took; false as soon as once() reports a wrong result.
template <typename Once>
bool timeRepeatedly(double seconds, Once once, Timing& timing) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    timing = {};
    do {
        if (!once()) return false;
        ++timing.runs;
        elapsed = std::chrono::steady_clock::now() - start;
        timing.seconds = elapsed.count();
    } while (elapsed.count() < seconds);
    return true;
}

}  // namespace zun::bench
