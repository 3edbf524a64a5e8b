// ParseDomain throughput on a large domain (thousands of terms), with
// Python's ast.literal_eval on the same text as the anchor: it is how a
// Python program such as Odoo reads the same notation.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "searchdomain/domain.hpp"

extern char** environ;

namespace {

constexpr int terms = 5000;

std::string largeDomain() {
    std::string text = "[";
    for (int i = 0; i < terms; ++i) {
        if (i + 1 < terms) text += (i % 3 == 0) ? "'|', " : (i % 3 == 1 ? "'&', " : "'!', ");
    }
    for (int i = 0; i < terms; ++i) {
        switch (i % 5) {
        case 0: text += "('name', 'ilike', 'customer " + std::to_string(i) + " \\'quoted\\''), "; break;
        case 1: text += "('id', 'in', [" + std::to_string(i) + ", " + std::to_string(i * 7) + ", -3, 42]), "; break;
        case 2: text += "('amount_total', '>=', " + std::to_string(i) + ".25), "; break;
        case 3: text += "('active', '=', True), "; break;
        default: text += "('partner_id', 'any', [('email', '=like', '%@example.com'), ('parent_id', '=', None)]), ";
        }
    }
    text += "]";
    return text;
}

// Runs /usr/bin/python3 -c script with input on standard input; returns standard output.
std::string runPython(const std::string& script, const std::string& input) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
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
    for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return output;
}

}  // namespace

int main() {
    const std::string text = largeDomain();
    const double megabytes = static_cast<double>(text.size()) / 1e6;

    auto check = zun::searchdomain::ParseDomain(text);
    if (!check || check->size() != 2 * terms - 1) {
        std::fprintf(stderr, "the benchmark domain does not parse as expected\n");
        return 1;
    }

    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        auto domain = zun::searchdomain::ParseDomain(text);
        if (!domain) return 1;
        ++runs;
        elapsed = std::chrono::steady_clock::now() - start;
    } while (elapsed.count() < 2.0);
    const double zunMBs = megabytes * runs / elapsed.count();
    std::printf("ParseDomain: %d terms, %.2f MB per text, %d runs: %.1f MB/s, %.2f ms per parse\n", terms, megabytes,
                runs, zunMBs, elapsed.count() * 1000 / runs);

    const std::string script =
        "import ast, sys, time\n"
        "text = sys.stdin.read()\n"
        "runs = 0\n"
        "start = time.perf_counter()\n"
        "while True:\n"
        "    ast.literal_eval(text)\n"
        "    runs += 1\n"
        "    elapsed = time.perf_counter() - start\n"
        "    if elapsed >= 2.0:\n"
        "        break\n"
        "print(len(text.encode()) / 1e6 * runs / elapsed)\n";
    double pythonMBs = 0;
    if (std::sscanf(runPython(script, text).c_str(), "%lf", &pythonMBs) != 1 || pythonMBs <= 0) {
        std::printf("python3 ast.literal_eval not available for comparison\n");
        return 0;
    }
    std::printf("python3 ast.literal_eval, same text: %.1f MB/s\n", pythonMBs);
    std::printf("ratio zun/python: %.1fx the throughput\n", zunMBs / pythonMBs);
    return 0;
}
