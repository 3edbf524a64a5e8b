#pragma once

// Odoo's server log as odoo-bin writes it: one record per
//   "%(asctime)s %(pid)s %(levelname)s %(dbname)s %(name)s: %(message)s"
// line, a multi-line message (a test's traceback) going on over the lines
// below it. LogReader splits a stream into records as it arrives; the As*
// functions recognise the records a command acts on: module loading, test
// starts, failures and errors, the closing test result, and the ways a module
// fails to load.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::odoo {

struct LogRecord {
    std::string time;  // "2024-05-01 12:00:00,123", as Odoo writes it
    std::int64_t pid = 0;
    std::string level;                   // "INFO", "WARNING", "ERROR", "CRITICAL", "DEBUG"
    std::string db;                      // "?" outside a database
    std::string logger;                  // "odoo.modules.loading"
    std::string message;                 // the first line of the message
    std::vector<std::string> following;  // the lines after it (a traceback)
};

// One line in Odoo's format, or nothing when the line is not one (a
// traceback's line, a program's own output). Colour codes around the level,
// which Odoo adds on a terminal, are left out.
std::optional<LogRecord> ParseLogLine(std::string_view line);

// Splits Odoo's output into records as it comes: a line in Odoo's format
// begins a record, other lines belong to the record before them (lines
// before the first record are handed on as records with an empty level and
// the line as message). A record is handed to the sink once the next one
// begins, or at Finish.
class LogReader {
public:
    using Sink = std::function<void(LogRecord&&)>;
    explicit LogReader(Sink sink) : sink_(std::move(sink)) {}

    void Feed(std::string_view bytes);
    // Hands on what is still held: the last record, an unfinished line.
    void Finish();

private:
    void line(std::string_view text);

    Sink sink_;
    std::string partial_;
    std::optional<LogRecord> held_;
};

// "Loading module sale (12/40)": the module being installed or updated.
struct ModuleLoading {
    std::string module;
    int index = 0;
    int count = 0;
};
std::optional<ModuleLoading> AsModuleLoading(const LogRecord& record);

// "loading 40 modules...": how many modules the registry loads.
std::optional<int> AsModuleCount(const LogRecord& record);

// A test's place: the add-on, the test class and the method.
struct TestName {
    std::string module;
    std::string testClass;
    std::string method;
};

// "Starting TestSale.test_order ...", logged by the test's own module logger.
std::optional<TestName> AsTestStart(const LogRecord& record);

enum class TestOutcome { Failed, Error };

// "FAIL: TestSale.test_order" or "ERROR: TestSale.test_order" followed by
// the traceback. `firstLine` is the first line of the failure itself (the
// exception line after the traceback's frames, "AssertionError: 1 != 2").
struct TestFailure {
    TestOutcome outcome = TestOutcome::Failed;
    TestName test;
    std::string firstLine;
    std::vector<std::string> traceback;
};
std::optional<TestFailure> AsTestFailure(const LogRecord& record);

// Odoo's closing result line: "1 failed, 2 error(s) of 30 tests when loading
// database 'db'" (odoo.tests.result).
struct TestSummary {
    int failed = 0;
    int errors = 0;
    int tests = 0;
};
std::optional<TestSummary> AsTestSummary(const LogRecord& record);

// What stops or spoils a module's installation: the module's name and a
// short reason.
struct LoadFailure {
    std::string module;  // empty when the log does not name one
    std::string reason;
};
// "Couldn't load module x", "Module x demo data failed to install, installed
// without demo data", "invalid module names, ignored: x, y" (one failure per
// name), "Failed to initialize database `db`.".
std::vector<LoadFailure> AsLoadFailures(const LogRecord& record);

}  // namespace zun::odoo
