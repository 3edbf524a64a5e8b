#pragma once

// A test run of odoo-bin as its log tells it: the tests started, the failing
// and erroring ones with the first line of each failure, Odoo's closing
// result line, the modules that failed to load. From it: the verdict, the
// JUnit report and the JSON document; and the names of the cached template
// databases runs start from.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "odoo/log.hpp"

namespace zun::odoo {

struct TestRun {
    std::vector<TestName> started;
    std::vector<TestFailure> failures;  // failures and errors, in log order
    std::optional<TestSummary> summary;
    std::vector<LoadFailure> loadFailures;
    std::optional<ModuleLoading> loading;  // the module being loaded last
    int exitStatus = 0;                    // odoo-bin's

    // Takes one record of the run's log into account.
    void Observe(const LogRecord& record);
    // The failures that are failures, and those that are errors.
    int Failed() const;
    int Errors() const;
};

// Why a run is not a success, or "" when it is: a module that failed to load
// or whose demo data failed, odoo-bin ending with a failure status or before
// its closing line, failing or erroring tests, no test at all.
std::string Verdict(const TestRun& run);

// The run as a JUnit report: one <testsuite> per module, one <testcase> per
// test started (classname "<module>.<class>"), <failure> and <error> with the
// first line as message and the traceback as text; a module that failed to
// load is an erroring test case of its own.
std::string JUnitReport(const TestRun& run, std::chrono::duration<double> elapsed);

// The run as JSON: counts, failures, load failures and the verdict.
nlohmann::ordered_json ToJSON(const TestRun& run, std::chrono::duration<double> elapsed);

// The cached template of a database: "<db>_tpl_<16 hex>", the hex part a
// digest of the Odoo checkout's commit, the modules installed in it and
// whether it has demo data; the database part shortened to keep the name
// within PostgreSQL's 63 bytes.
std::string TemplateName(const std::string& database, const std::string& commit,
                         const std::vector<std::string>& modules, bool demo);
// The prefix every template of `database` begins with.
std::string TemplatePrefix(const std::string& database);

// Of the templates with the times they were last used, those beyond the
// `keep` most recently used ones: the ones to drop.
struct TemplateUse {
    std::string name;
    std::int64_t lastUsed = 0;  // seconds since the epoch
};
std::vector<std::string> TemplatesBeyond(std::vector<TemplateUse> templates, std::size_t keep);

}  // namespace zun::odoo
