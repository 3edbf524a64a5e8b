#include "odoo/log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::odoo {
namespace {

// A run of `odoo-bin -i sale_ext --test-enable --stop-after-init` as Odoo
// logs it: a failure and an error with their tracebacks, the closing line.
constexpr const char* kRun =
    "2024-05-01 12:00:00,101 4242 INFO db1 odoo.modules.loading: loading 3 modules...\n"
    "2024-05-01 12:00:00,102 4242 INFO db1 odoo.modules.loading: Loading module sale_ext (3/3)\n"
    "2024-05-01 12:00:00,200 4242 INFO db1 odoo.addons.sale_ext.tests.test_order: Starting TestOrder.test_total ...\n"
    "2024-05-01 12:00:00,201 4242 INFO db1 odoo.addons.sale_ext.tests.test_order: "
    "======================================================================\n"
    "2024-05-01 12:00:00,202 4242 ERROR db1 odoo.addons.sale_ext.tests.test_order: FAIL: TestOrder.test_total\n"
    "Traceback (most recent call last):\n"
    "  File \"/opt/odoo/addons/sale_ext/tests/test_order.py\", line 12, in test_total\n"
    "    self.assertEqual(order.amount, 3)\n"
    "AssertionError: 2 != 3\n"
    "\n"
    "2024-05-01 12:00:00,300 4242 ERROR db1 odoo.addons.sale_ext.tests.test_order: ERROR: TestOrder.test_boom\n"
    "Traceback (most recent call last):\n"
    "  File \"/opt/odoo/addons/sale_ext/tests/test_order.py\", line 20, in test_boom\n"
    "    1 / 0\n"
    "ZeroDivisionError: division by zero\n"
    "\n"
    "During handling of the above exception, another exception occurred:\n"
    "\n"
    "Traceback (most recent call last):\n"
    "  File \"/opt/odoo/addons/sale_ext/tests/test_order.py\", line 22, in test_boom\n"
    "    raise UserError('no')\n"
    "odoo.exceptions.UserError: no\n"
    "\n"
    "2024-05-01 12:00:01,000 4242 ERROR db1 odoo.tests.result: 1 failed, 1 error(s) of 7 tests when loading "
    "database 'db1'\n";

std::vector<LogRecord> readAll(const std::string& text, std::size_t chunk) {
    std::vector<LogRecord> records;
    LogReader reader([&](LogRecord&& r) { records.push_back(std::move(r)); });
    for (std::size_t at = 0; at < text.size(); at += chunk) reader.Feed(std::string_view(text).substr(at, chunk));
    reader.Finish();
    return records;
}

TEST(OdooLogLine, ReadsEveryField) {
    auto record = ParseLogLine("2024-05-01 12:00:00,123 77 WARNING my_db odoo.modules.loading: a: b c");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->time, "2024-05-01 12:00:00,123");
    EXPECT_EQ(record->pid, 77);
    EXPECT_EQ(record->level, "WARNING");
    EXPECT_EQ(record->db, "my_db");
    EXPECT_EQ(record->logger, "odoo.modules.loading");
    EXPECT_EQ(record->message, "a: b c");
}

TEST(OdooLogLine, TellsLogLinesFromOtherLines) {
    struct Case {
        const char* line;
        bool parsed;
        const char* level;
    };
    const Case cases[] = {
        {"2024-05-01 12:00:00,123 77 INFO ? odoo: Odoo version 17.0", true, "INFO"},
        {"2024-05-01 12:00:00,123 77 \x1b[1;32m\x1b[1;49mINFO\x1b[0m db odoo: coloured", true, "INFO"},
        {"2024-05-01 12:00:00,123 77 INFO db odoo.x: ", true, "INFO"},
        {"2024-05-01 12:00:00,123 77 INFO db odoo.x:", true, "INFO"},
        {"2024-05-01 12:00:00,123 77 INFO db odoo.x: windows\r", true, "INFO"},
        {"Traceback (most recent call last):", false, ""},
        {"  File \"x.py\", line 1, in f", false, ""},
        {"2024-05-01 12:00:00 77 INFO db odoo: no milliseconds", false, ""},
        {"2024-05-01 12:00:00,123 x7 INFO db odoo: bad pid", false, ""},
        {"2024-05-01 12:00:00,123 77 info db odoo: lower-case level", false, ""},
        {"2024-05-01 12:00:00,123 77 INFO db no colon here", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto record = ParseLogLine(c.line);
        EXPECT_EQ(record.has_value(), c.parsed) << c.line;
        if (record) {
            EXPECT_EQ(record->level, c.level) << c.line;
        }
    }
}

TEST(OdooLogReader, KeepsTracebacksWithTheirRecordWhateverTheChunks) {
    for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
        auto records = readAll(kRun, chunk);
        ASSERT_EQ(records.size(), 7u) << chunk;
        EXPECT_EQ(records[4].message, "FAIL: TestOrder.test_total");
        ASSERT_EQ(records[4].following.size(), 5u);
        EXPECT_EQ(records[4].following[3], "AssertionError: 2 != 3");
        EXPECT_TRUE(records[4].following[4].empty());
        EXPECT_EQ(records[6].logger, "odoo.tests.result");
    }
}

TEST(OdooLogReader, HandsOnLinesBeforeTheFirstRecordAndAnUnfinishedLine) {
    auto records = readAll("usage: odoo-bin\n2024-05-01 12:00:00,123 1 INFO ? odoo: x\nTraceback (most", 5);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, "");
    EXPECT_EQ(records[0].message, "usage: odoo-bin");
    ASSERT_EQ(records[1].following.size(), 1u);
    EXPECT_EQ(records[1].following[0], "Traceback (most");
}

TEST(OdooLogRecognisers, ReadTheRunOfATestedModule) {
    auto records = readAll(kRun, 4096);
    EXPECT_EQ(AsModuleCount(records[0]), 3);
    auto loading = AsModuleLoading(records[1]);
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->module, "sale_ext");
    EXPECT_EQ(loading->index, 3);
    EXPECT_EQ(loading->count, 3);

    auto start = AsTestStart(records[2]);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->module, "sale_ext");
    EXPECT_EQ(start->testClass, "TestOrder");
    EXPECT_EQ(start->method, "test_total");
    EXPECT_FALSE(AsTestStart(records[3]));
    EXPECT_FALSE(AsTestFailure(records[3]));

    auto failure = AsTestFailure(records[4]);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->outcome, TestOutcome::Failed);
    EXPECT_EQ(failure->test.method, "test_total");
    EXPECT_EQ(failure->firstLine, "AssertionError: 2 != 3");
    EXPECT_EQ(failure->traceback.size(), 4u);

    auto error = AsTestFailure(records[5]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->outcome, TestOutcome::Error);
    EXPECT_EQ(error->test.module, "sale_ext");
    EXPECT_EQ(error->test.testClass, "TestOrder");
    // A chained exception: the last one is what the test ended with.
    EXPECT_EQ(error->firstLine, "odoo.exceptions.UserError: no");

    auto summary = AsTestSummary(records[6]);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->failed, 1);
    EXPECT_EQ(summary->errors, 1);
    EXPECT_EQ(summary->tests, 7);
    EXPECT_FALSE(AsTestSummary(records[0]));
}

TEST(OdooLogRecognisers, ReadSubtestsAndLeaveLookAlikesAlone) {
    auto subtest = ParseLogLine(
        "2024-05-01 12:00:00,123 1 ERROR db odoo.addons.stock.tests.test_move: FAIL: Subtest TestMove.test_qty "
        "(qty=2)");
    ASSERT_TRUE(subtest);
    auto failure = AsTestFailure(*subtest);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->test.testClass, "TestMove");
    EXPECT_EQ(failure->test.method, "test_qty");

    for (const char* line : {"2024-05-01 12:00:00,123 1 INFO db odoo.addons.x.tests.t: FAIL: T.m",
                             "2024-05-01 12:00:00,123 1 ERROR db odoo.addons.x.tests.t: FAIL: no_dot",
                             "2024-05-01 12:00:00,123 1 ERROR db odoo.sql_db: bad query: FAIL: T.m"}) {
        auto record = ParseLogLine(line);
        ASSERT_TRUE(record) << line;
        EXPECT_FALSE(AsTestFailure(*record)) << line;
    }
    auto other = ParseLogLine("2024-05-01 12:00:00,123 1 INFO db odoo.other: 1 failed, 0 error(s) of 2 tests");
    ASSERT_TRUE(other);
    EXPECT_FALSE(AsTestSummary(*other));
    auto noModules = ParseLogLine("2024-05-01 12:00:00,123 1 INFO db odoo.modules.loading: loading x modules...");
    ASSERT_TRUE(noModules);
    EXPECT_FALSE(AsModuleCount(*noModules));
}

TEST(OdooLogRecognisers, NameModulesThatFailToLoad) {
    auto records = readAll(
        "2024-05-01 12:00:00,100 1 WARNING db odoo.modules.loading: invalid module names, ignored: nope, gone\n"
        "2024-05-01 12:00:00,200 1 CRITICAL db odoo.modules.module: Couldn't load module broken\n"
        "2024-05-01 12:00:00,300 1 CRITICAL db odoo.service.server: Failed to initialize database `db`.\n"
        "Traceback (most recent call last):\n"
        "  File \"/opt/odoo/addons/broken/__init__.py\", line 1\n"
        "SyntaxError: '(' was never closed\n"
        "2024-05-01 12:00:00,400 1 WARNING db odoo.modules.loading: Module demo_bad demo data failed to install, "
        "installed without demo data\n"
        "Traceback (most recent call last):\n"
        "  File \"x.py\", line 3, in load\n"
        "odoo.tools.convert.ParseError: while parsing demo.xml\n"
        "2024-05-01 12:00:00,500 1 INFO db odoo.modules.loading: Modules loaded.\n",
        4096);
    ASSERT_EQ(records.size(), 5u);
    auto invalid = AsLoadFailures(records[0]);
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_EQ(invalid[0].module, "nope");
    EXPECT_EQ(invalid[1].module, "gone");
    EXPECT_EQ(invalid[1].reason, "no such module");
    auto broken = AsLoadFailures(records[1]);
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].module, "broken");
    auto init = AsLoadFailures(records[2]);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].reason, "SyntaxError: '(' was never closed");
    auto demo = AsLoadFailures(records[3]);
    ASSERT_EQ(demo.size(), 1u);
    EXPECT_EQ(demo[0].module, "demo_bad");
    EXPECT_EQ(demo[0].reason, "demo data: odoo.tools.convert.ParseError: while parsing demo.xml");
    EXPECT_TRUE(AsLoadFailures(records[4]).empty());
}

}  // namespace
}  // namespace zun::odoo
