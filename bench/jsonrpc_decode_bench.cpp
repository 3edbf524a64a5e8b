// Decoding a large search_read response (what a query of many records
// returns) with decodeClientResponse, against Python's json.loads on the
// same body as the anchor.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "jsonrpc/odoo.hpp"

extern char** environ;

namespace {

constexpr int records = 20000;

std::string responseBody() {
    std::string body = R"({"jsonrpc":"2.0","id":12345,"result":[)";
    for (int i = 0; i < records; ++i) {
        if (i > 0) body += ",";
        body += R"({"id":)" + std::to_string(i + 1) + R"(,"name":"Customer )" + std::to_string(i) +
                R"( \u00e9tude","email":"c)" + std::to_string(i) +
                R"(@example.com","active":true,"credit_limit":1250.5,"parent_id":false,"category_id":[1,4,9]})";
    }
    body += "]}";
    return body;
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
    const std::string body = responseBody();
    const double megabytes = static_cast<double>(body.size()) / 1e6;

    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        auto result = zun::jsonrpc::decodeClientResponse(body);
        if (!result || result->size() != records) {
            std::fprintf(stderr, "the benchmark response does not decode as expected\n");
            return 1;
        }
        ++runs;
        elapsed = std::chrono::steady_clock::now() - start;
    } while (elapsed.count() < 2.0);
    const double zunMBs = megabytes * runs / elapsed.count();
    std::printf("decodeClientResponse: %d records, %.2f MB per body, %d runs: %.1f MB/s, %.1f ms per body\n", records,
                megabytes, runs, zunMBs, elapsed.count() * 1000 / runs);

    const std::string script =
        "import json, sys, time\n"
        "body = sys.stdin.read()\n"
        "runs = 0\n"
        "start = time.perf_counter()\n"
        "while True:\n"
        "    json.loads(body)\n"
        "    runs += 1\n"
        "    elapsed = time.perf_counter() - start\n"
        "    if elapsed >= 2.0:\n"
        "        break\n"
        "print(len(body.encode()) / 1e6 * runs / elapsed)\n";
    double pythonMBs = 0;
    if (std::sscanf(runPython(script, body).c_str(), "%lf", &pythonMBs) != 1 || pythonMBs <= 0) {
        std::printf("python3 json.loads not available for comparison\n");
        return 0;
    }
    std::printf("python3 json.loads, same body: %.1f MB/s\n", pythonMBs);
    std::printf("ratio zun/python: %.2fx the throughput\n", zunMBs / pythonMBs);
    return 0;
}
