// ParseDomain throughput on a large domain (thousands of terms), with
// Python's ast.literal_eval on the same text as the anchor: it is how a
// Python program such as Odoo reads the same notation.

#include <cstdio>
#include <string>

#include "searchdomain/domain.hpp"

#include "bench_support.hpp"

namespace {

constexpr int terms = 5000;

// Writes the domain in prefix notation: first 4999 operators, then 5000 terms. Every term ends in
// a comma and a space, so the list closes after a trailing comma, which Python's list syntax
// allows.
std::string largeDomain() {
    std::string text = "[";
    for (int i = 0; i < terms; ++i) {
        // There is one operator fewer than there are terms, cycling through '|', '&' and '!'.
        if (i + 1 < terms) text += (i % 3 == 0) ? "'|', " : (i % 3 == 1 ? "'&', " : "'!', ");
    }
    for (int i = 0; i < terms; ++i) {
        // Five shapes take turns, to exercise escaped quotes, lists with a negative number,
        // decimals, booleans, and a nested domain with None. For i = 6 the second shape gives [6,
        // 42, -3, 42].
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

}  // namespace

int main() {
    const std::string text = largeDomain();
    const double megabytes = static_cast<double>(text.size()) / 1e6;

    auto check = zun::searchdomain::ParseDomain(text);
    // 5000 terms and 4999 operators make 9999 elements; a nested domain counts as part of its
    // term. The size is checked once here, so the timed loop only has to see that parsing
    // succeeds.
    if (!check || check->size() != 2 * terms - 1) {
        std::fprintf(stderr, "the benchmark domain does not parse as expected\n");
        return 1;
    }

    zun::bench::Timing timing;
    if (!zun::bench::timeRepeatedly(
            2.0, [&] { return zun::searchdomain::ParseDomain(text).has_value(); }, timing)) {
        return 1;
    }
    // The text size times the runs, over the seconds: 10 parses of 0.5 MB in 2 seconds would be
    // 2.5 MB/s.
    const double zunMBs = megabytes * timing.runs / timing.seconds;
    std::printf("ParseDomain: %d terms, %.2f MB per text, %d runs: %.1f MB/s, %.2f ms per parse\n", terms, megabytes,
                timing.runs, zunMBs, timing.seconds * 1000 / timing.runs);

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
    // Zero is refused as well as missing output, since the ratio below divides by this figure.
    if (std::sscanf(zun::bench::runPython(script, text).c_str(), "%lf", &pythonMBs) != 1 || pythonMBs <= 0) {
        std::printf("python3 ast.literal_eval not available for comparison\n");
        return 0;
    }
    std::printf("python3 ast.literal_eval, same text: %.1f MB/s\n", pythonMBs);
    std::printf("ratio zun/python: %.1fx the throughput\n", zunMBs / pythonMBs);
    return 0;
}
