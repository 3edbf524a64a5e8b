// MakePassword at the default rounds against Passlib's pbkdf2_sha512.hash
// (what Odoo itself uses) at the same rounds, each timed in its own process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "pwhash/pwhash.hpp"

extern char** environ;

namespace {

constexpr int iterations = 10;

// Runs /usr/bin/python3 -c script and returns its standard output.
std::string runPython(const std::string& script) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = "/usr/bin/python3";
    std::string dashC = "-c";
    std::string code = script;
    char* argv[] = {python.data(), dashC.data(), code.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return output;
}

}  // namespace

int main() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
        auto hash = zun::pwhash::MakePassword("correct horse battery staple", 0, "");
        if (!hash) {
            std::fprintf(stderr, "MakePassword failed: %s\n", hash.error().message().c_str());
            return 1;
        }
    }
    const double zunMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / iterations;

    const std::string script =
        "import time\n"
        "from passlib.hash import pbkdf2_sha512\n"
        "h = pbkdf2_sha512.using(rounds=" + std::to_string(zun::pwhash::defaultRounds) + ")\n"
        "start = time.perf_counter()\n"
        "for _ in range(" + std::to_string(iterations) + "):\n"
        "    h.hash('correct horse battery staple')\n"
        "print((time.perf_counter() - start) * 1000 / " + std::to_string(iterations) + ")\n";
    const std::string output = runPython(script);
    double passlibMs = 0;
    if (std::sscanf(output.c_str(), "%lf", &passlibMs) != 1 || passlibMs <= 0) {
        std::printf("MakePassword, %d rounds: %.1f ms per hash (passlib not available for comparison)\n",
                    zun::pwhash::defaultRounds, zunMs);
        return 0;
    }
    std::printf("MakePassword, %d rounds:           %.1f ms per hash\n", zun::pwhash::defaultRounds, zunMs);
    std::printf("passlib pbkdf2_sha512.hash, same rounds: %.1f ms per hash\n", passlibMs);
    std::printf("ratio zun/passlib: %.2f (below 1 is faster)\n", zunMs / passlibMs);
    return 0;
}
