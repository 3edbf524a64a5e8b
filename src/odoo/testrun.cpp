#include "odoo/testrun.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace zun::odoo {
namespace {

std::string xmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 has no place for other control characters, even escaped.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') {
                    out += '?';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

bool sameTest(const TestName& a, const TestName& b) {
    return a.module == b.module && a.testClass == b.testClass && a.method == b.method;
}

// FNV-1a, 64 bits: a cache key, not a secret.
std::uint64_t digest(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

constexpr std::size_t kMaxIdentifier = 63;

}  // namespace

void TestRun::Observe(const LogRecord& record) {
    if (auto module = AsModuleLoading(record)) {
        loading = std::move(*module);
    } else if (auto start = AsTestStart(record)) {
        started.push_back(std::move(*start));
    } else if (auto failure = AsTestFailure(record)) {
        failures.push_back(std::move(*failure));
    } else if (auto result = AsTestSummary(record)) {
        summary = *result;
    } else {
        for (auto& failed : AsLoadFailures(record)) {
            // "Couldn't load module x" comes before the record with the cause.
            if (failed.module.empty() && !loadFailures.empty() && loadFailures.back().reason == "could not be loaded") {
                loadFailures.back().reason = failed.reason;
                continue;
            }
            loadFailures.push_back(std::move(failed));
        }
    }
}

int TestRun::Failed() const {
    return static_cast<int>(std::ranges::count(failures, TestOutcome::Failed, &TestFailure::outcome));
}

int TestRun::Errors() const {
    return static_cast<int>(std::ranges::count(failures, TestOutcome::Error, &TestFailure::outcome));
}

std::string Verdict(const TestRun& run) {
    if (!run.loadFailures.empty()) {
        const auto& first = run.loadFailures.front();
        std::string text =
            first.module.empty() ? first.reason : fmt::format("module {}: {}", first.module, first.reason);
        if (run.loadFailures.size() > 1) text += fmt::format(" (and {} more)", run.loadFailures.size() - 1);
        return text;
    }
    const int failed = run.summary ? run.summary->failed : run.Failed();
    const int errors = run.summary ? run.summary->errors : run.Errors();
    const int tests = run.summary ? run.summary->tests : static_cast<int>(run.started.size());
    if (!run.summary && run.exitStatus != 0) {
        return fmt::format("odoo-bin ended with status {} before its tests finished", run.exitStatus);
    }
    if (failed > 0 || errors > 0) return fmt::format("{} failed, {} error(s) of {} tests", failed, errors, tests);
    if (run.exitStatus != 0) return fmt::format("odoo-bin ended with status {}", run.exitStatus);
    if (!run.summary) return "odoo-bin ended without its test result line";
    if (tests == 0) return "no test ran";
    return "";
}

std::string JUnitReport(const TestRun& run, std::chrono::duration<double> elapsed) {
    // Modules in the order their first test started, then those that only failed.
    std::vector<std::string> modules;
    auto addModule = [&](const std::string& module) {
        if (std::ranges::find(modules, module) == modules.end()) modules.push_back(module);
    };
    for (const auto& test : run.started) addModule(test.module);
    for (const auto& failure : run.failures) addModule(failure.test.module);
    for (const auto& failed : run.loadFailures) addModule(failed.module.empty() ? "odoo" : failed.module);

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += fmt::format("<testsuites name=\"odoo\" tests=\"{}\" failures=\"{}\" errors=\"{}\" time=\"{:.3f}\">\n",
                       run.started.size() + run.loadFailures.size(), run.Failed(),
                       run.Errors() + run.loadFailures.size(), elapsed.count());
    for (const auto& module : modules) {
        std::string cases;
        int tests = 0, failures = 0, errors = 0;
        auto testCase = [&](const TestName& test, const TestFailure* failure) {
            ++tests;
            cases += fmt::format("    <testcase classname=\"{}\" name=\"{}\"",
                                 xmlEscaped(module + "." + test.testClass), xmlEscaped(test.method));
            if (failure == nullptr) {
                cases += "/>\n";
                return;
            }
            const bool isFailure = failure->outcome == TestOutcome::Failed;
            (isFailure ? failures : errors) += 1;
            const char* tag = isFailure ? "failure" : "error";
            cases += fmt::format(">\n      <{} message=\"{}\">{}</{}>\n    </testcase>\n", tag,
                                 xmlEscaped(failure->firstLine), xmlEscaped(joined(failure->traceback)), tag);
        };
        for (const auto& test : run.started) {
            if (test.module != module) continue;
            auto failure =
                std::ranges::find_if(run.failures, [&](const TestFailure& f) { return sameTest(f.test, test); });
            testCase(test, failure == run.failures.end() ? nullptr : &*failure);
        }
        // A failure whose start line was not seen still counts.
        for (const auto& failure : run.failures) {
            if (failure.test.module != module) continue;
            if (std::ranges::any_of(run.started, [&](const TestName& t) { return sameTest(t, failure.test); }))
                continue;
            testCase(failure.test, &failure);
        }
        for (const auto& failed : run.loadFailures) {
            if ((failed.module.empty() ? "odoo" : failed.module) != module) continue;
            ++tests;
            ++errors;
            cases += fmt::format(
                "    <testcase classname=\"{}\" name=\"loading\">\n      <error message=\"{}\"/>\n    </testcase>\n",
                xmlEscaped(module), xmlEscaped(failed.reason));
        }
        xml += fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\">\n{}  </testsuite>\n",
                           xmlEscaped(module), tests, failures, errors, cases);
    }
    xml += "</testsuites>\n";
    return xml;
}

nlohmann::ordered_json ToJSON(const TestRun& run, std::chrono::duration<double> elapsed) {
    nlohmann::ordered_json failures = nlohmann::ordered_json::array();
    for (const auto& failure : run.failures) {
        failures.push_back({{"module", failure.test.module},
                            {"class", failure.test.testClass},
                            {"method", failure.test.method},
                            {"outcome", failure.outcome == TestOutcome::Failed ? "fail" : "error"},
                            {"message", failure.firstLine},
                            {"traceback", joined(failure.traceback)}});
    }
    nlohmann::ordered_json load = nlohmann::ordered_json::array();
    for (const auto& failed : run.loadFailures) load.push_back({{"module", failed.module}, {"reason", failed.reason}});
    const std::string verdict = Verdict(run);
    return {{"success", verdict.empty()},
            {"verdict", verdict},
            {"tests", run.summary ? run.summary->tests : static_cast<int>(run.started.size())},
            {"failed", run.summary ? run.summary->failed : run.Failed()},
            {"errors", run.summary ? run.summary->errors : run.Errors()},
            {"seconds", elapsed.count()},
            {"exit_status", run.exitStatus},
            {"failures", failures},
            {"load_failures", load}};
}

std::string TemplatePrefix(const std::string& database) {
    constexpr std::size_t suffix = 5 + 16;  // "_tpl_" and the digest
    return database.substr(0, kMaxIdentifier - suffix) + "_tpl_";
}

std::string TemplateName(const std::string& database, const std::string& commit,
                         const std::vector<std::string>& modules, bool demo) {
    std::vector<std::string> sorted = modules;
    std::ranges::sort(sorted);
    std::string key = commit + "\n" + (demo ? "demo" : "no demo");
    for (const auto& module : sorted) key += "\n" + module;
    return fmt::format("{}{:016x}", TemplatePrefix(database), digest(key));
}

std::vector<std::string> TemplatesBeyond(std::vector<TemplateUse> templates, std::size_t keep) {
    std::ranges::sort(templates, [](const TemplateUse& a, const TemplateUse& b) {
        return a.lastUsed != b.lastUsed ? a.lastUsed > b.lastUsed : a.name < b.name;
    });
    std::vector<std::string> beyond;
    for (std::size_t i = keep; i < templates.size(); ++i) beyond.push_back(templates[i].name);
    return beyond;
}

}  // namespace zun::odoo
