// MakePassword at the default rounds against Passlib's pbkdf2_sha512.hash
// (what Odoo itself uses) at the same rounds, each timed in its own process.

#include <chrono>
#include <cstdio>
#include <string>

#include "pwhash/pwhash.hpp"

#include "bench_support.hpp"

namespace {

// The loop below and the Python script both use this count, so the two averages cover the same
// number of hashes.
constexpr int iterations = 10;

}  // namespace

int main() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
        // The script hashes the same password. The first failure ends the benchmark, because an
        // average over fewer hashes would be wrong.
        auto hash = zun::pwhash::MakePassword("correct horse battery staple", 0, "");
        if (!hash) {
            std::fprintf(stderr, "MakePassword failed: %s\n", hash.error().message().c_str());
            return 1;
        }
    }
    // An average per hash: 500 ms for the ten hashes gives 50 ms.
    const double zunMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / iterations;

    // The rounds and the count are spliced in as decimal text. The clock starts after the import,
    // so loading the interpreter and passlib is not counted.
    const std::string script =
        "import time\n"
        "from passlib.hash import pbkdf2_sha512\n"
        "h = pbkdf2_sha512.using(rounds=" +
        std::to_string(zun::pwhash::defaultRounds) +
        ")\n"
        "start = time.perf_counter()\n"
        "for _ in range(" +
        std::to_string(iterations) +
        "):\n"
        "    h.hash('correct horse battery staple')\n"
        "print((time.perf_counter() - start) * 1000 / " +
        std::to_string(iterations) + ")\n";
    const std::string output = zun::bench::runPython(script);
    double passlibMs = 0;
    // When passlib is missing, the import fails before anything is printed, so no number is found
    // and only the first figure is reported.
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
