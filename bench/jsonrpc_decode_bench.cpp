// Decoding a large search_read response (what a query of many records
// returns) with decodeClientResponse, against Python's json.loads on the
// same body as the anchor.

#include <cstdio>
#include <string>

#include "jsonrpc/odoo.hpp"

#include "bench_support.hpp"

namespace {

// The response builder and the check in main share this count, so a body that decodes to fewer or
// more records ends the benchmark.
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

}  // namespace

int main() {
    const std::string body = responseBody();
    const double megabytes = static_cast<double>(body.size()) / 1e6;

    zun::bench::Timing timing;
    const bool decoded = zun::bench::timeRepeatedly(
        2.0,
        [&] {
            auto result = zun::jsonrpc::decodeClientResponse(body);
            // A decode error and a wrong record count both end the timing loop with false.
            return result && result->size() == records;
        },
        timing);
    if (!decoded) {
        std::fprintf(stderr, "the benchmark response does not decode as expected\n");
        return 1;
    }
    // Four runs of a 3 MB body in 2 seconds would give 6 MB/s. The time cannot be zero here, since
    // the loop succeeds only after 2 seconds.
    const double zunMBs = megabytes * timing.runs / timing.seconds;
    std::printf("decodeClientResponse: %d records, %.2f MB per body, %d runs: %.1f MB/s, %.1f ms per body\n", records,
                megabytes, timing.runs, zunMBs, timing.seconds * 1000 / timing.runs);

    // The script reads its input before its clock starts and, like timeRepeatedly, stops after the
    // first run that reaches 2 seconds.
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
    // Without a number in the output there is nothing to compare, but the figure above is already
    // printed, so the exit status stays 0.
    if (std::sscanf(zun::bench::runPython(script, body).c_str(), "%lf", &pythonMBs) != 1 || pythonMBs <= 0) {
        std::printf("python3 json.loads not available for comparison\n");
        return 0;
    }
    std::printf("python3 json.loads, same body: %.1f MB/s\n", pythonMBs);
    std::printf("ratio zun/python: %.2fx the throughput\n", zunMBs / pythonMBs);
    return 0;
}
