#include "odoo/testrun.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::odoo {
namespace {

std::string line(const std::string& level, const std::string& logger, const std::string& message) {
    return "2024-05-01 12:00:00,000 9 " + level + " db " + logger + ": " + message + "\n";
}

TestRun runOf(const std::string& log, int status) {
    TestRun run;
    LogReader reader([&](LogRecord&& r) { run.Observe(r); });
    reader.Feed(log);
    reader.Finish();
    run.exitStatus = status;
    return run;
}

const std::string kTests = "odoo.addons.shop.tests.test_cart";
const std::string kFailing =
    line("INFO", kTests, "Starting TestCart.test_ok ...") + line("INFO", kTests, "Starting TestCart.test_total ...") +
    line("ERROR", kTests, "FAIL: TestCart.test_total") +
    "Traceback (most recent call last):\n  File \"t.py\", line 3, in test_total\n    x\n"
    "AssertionError: <b> & \"c\" != 'd'\n\n" +
    line("INFO", kTests, "Starting TestCart.test_boom ...") + line("ERROR", kTests, "ERROR: TestCart.test_boom") +
    "Traceback (most recent call last):\n  File \"t.py\", line 9, in test_boom\n    y\nKeyError: 'k'\n\n" +
    line("ERROR", "odoo.tests.result", "1 failed, 1 error(s) of 3 tests when loading database 'db'");

TEST(OdooTestRun, VerdictOfEachWayARunEnds) {
    const std::string passing =
        line("INFO", kTests, "Starting TestCart.test_ok ...") +
        line("INFO", "odoo.tests.result", "0 failed, 0 error(s) of 1 tests when loading database 'db'");
    struct Case {
        std::string name;
        std::string log;
        int status;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"passing", passing, 0, ""},
        {"failing", kFailing, 1, "1 failed, 1 error(s) of 3 tests"},
        {"no test", line("WARNING", "odoo.tests.result", "0 failed, 0 error(s) of 0 tests when loading database 'db'"),
         0, "no test ran"},
        {"unknown module",
         line("WARNING", "odoo.modules.loading", "invalid module names, ignored: nope") +
             line("WARNING", "odoo.tests.result", "0 failed, 0 error(s) of 0 tests when loading database 'db'"),
         0, "module nope: no such module"},
        {"import failure",
         line("CRITICAL", "odoo.modules.module", "Couldn't load module shop") +
             line("CRITICAL", "odoo.service.server", "Failed to initialize database `db`.") +
             "Traceback (most recent call last):\n  File \"x\", line 1\nImportError: no foo\n",
         255, "module shop: ImportError: no foo"},
        {"demo failure",
         line("WARNING", "odoo.modules.loading",
              "Module shop demo data failed to install, installed without demo data") +
             passing,
         0, "module shop: its demo data failed to install"},
        {"crash",
         line("INFO", "odoo.modules.loading", "Loading module shop (3/3)") +
             "Traceback (most recent call last):\n  File \"odoo-bin\", line 5\nRuntimeError: boom\n",
         1, "odoo-bin ended with status 1 before its tests finished"},
        {"passing but failed status", passing, 3, "odoo-bin ended with status 3"},
        {"cut short", line("INFO", kTests, "Starting TestCart.test_ok ..."), 0,
         "odoo-bin ended without its test result line"},
    };
    for (const auto& c : cases) EXPECT_EQ(Verdict(runOf(c.log, c.status)), c.verdict) << c.name;
}

TEST(OdooTestRun, CollectsFailuresWithTheirFirstLine) {
    auto run = runOf(kFailing, 1);
    ASSERT_EQ(run.started.size(), 3u);
    ASSERT_EQ(run.failures.size(), 2u);
    EXPECT_EQ(run.Failed(), 1);
    EXPECT_EQ(run.Errors(), 1);
    EXPECT_EQ(run.failures[0].test.method, "test_total");
    EXPECT_EQ(run.failures[0].firstLine, "AssertionError: <b> & \"c\" != 'd'");
    EXPECT_EQ(run.failures[1].firstLine, "KeyError: 'k'");

    auto json = ToJSON(run, std::chrono::duration<double>(2.5));
    EXPECT_EQ(json["success"], false);
    EXPECT_EQ(json["tests"], 3);
    EXPECT_EQ(json["failures"][1]["outcome"], "error");
    EXPECT_EQ(json["failures"][1]["class"], "TestCart");
}

TEST(OdooTestRun, JUnitReportCountsAndEscapes) {
    auto xml = JUnitReport(runOf(kFailing, 1), std::chrono::duration<double>(1));
    EXPECT_NE(xml.find("<testsuites name=\"odoo\" tests=\"3\" failures=\"1\" errors=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testsuite name=\"shop\" tests=\"3\" failures=\"1\" errors=\"1\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase classname=\"shop.TestCart\" name=\"test_ok\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure message=\"AssertionError: &lt;b&gt; &amp; &quot;c&quot; != &apos;d&apos;\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<error message=\"KeyError: &apos;k&apos;\">"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<b>"), std::string::npos);

    auto broken = JUnitReport(runOf(line("WARNING", "odoo.modules.loading", "invalid module names, ignored: nope"), 0),
                              std::chrono::duration<double>(1));
    EXPECT_NE(broken.find("<testsuite name=\"nope\" tests=\"1\" failures=\"0\" errors=\"1\">"), std::string::npos)
        << broken;
}

TEST(OdooTemplates, NameIsStableShortAndKeyedByEveryPart) {
    const std::string base = TemplateName("shop", "abc", {"sale", "base"}, true);
    EXPECT_EQ(base, TemplateName("shop", "abc", {"base", "sale"}, true));
    EXPECT_TRUE(base.starts_with(TemplatePrefix("shop")));
    EXPECT_EQ(base.size(), std::string("shop_tpl_").size() + 16);
    EXPECT_NE(base, TemplateName("shop", "abd", {"sale", "base"}, true));
    EXPECT_NE(base, TemplateName("shop", "abc", {"sale", "base"}, false));
    EXPECT_NE(base, TemplateName("shop", "abc", {"sale", "base", "stock"}, true));
    EXPECT_NE(base, TemplateName("shop", "abc", {"salebase"}, true));

    const std::string longName = TemplateName(std::string(80, 'x'), "abc", {"base"}, true);
    EXPECT_EQ(longName.size(), 63u);
    EXPECT_TRUE(longName.starts_with(TemplatePrefix(std::string(80, 'x'))));
}

TEST(OdooTemplates, DropsTheLeastRecentlyUsedBeyondTheLimit) {
    std::vector<TemplateUse> templates = {{"a", 30}, {"b", 10}, {"c", 20}, {"d", 40}};
    EXPECT_EQ(TemplatesBeyond(templates, 2), (std::vector<std::string>{"c", "b"}));
    EXPECT_TRUE(TemplatesBeyond(templates, 4).empty());
    EXPECT_EQ(TemplatesBeyond(templates, 0).size(), 4u);
}

}  // namespace
}  // namespace zun::odoo
