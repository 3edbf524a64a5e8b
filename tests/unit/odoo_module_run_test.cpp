#include "odoo/module_run.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::odoo {
namespace {

std::string line(const char* level, const char* logger, const std::string& message) {
    return std::string("2026-05-01 12:00:00,123 4711 ") + level + " shop " + logger + ": " + message + "\n";
}

// Fed in pieces of `size` bytes, as a pipe may hand them over.
ModuleRunLog read(const std::string& text, std::vector<std::string>* progress = nullptr, std::size_t size = 7) {
    ModuleRunLog log([progress](const ModuleLoading& loading) {
        if (progress) progress->push_back(loading.module + " " + std::to_string(loading.index));
    });
    for (std::size_t at = 0; at < text.size(); at += size) log.Feed(std::string_view(text).substr(at, size));
    log.Finish();
    return log;
}

TEST(ModuleRunLog, ProgressAndLoadedModulesFromInfoLinesOnly) {
    const std::string text = line("DEBUG", "odoo.modules.loading", "Loading module base (1/3)") +
                             line("INFO", "odoo.modules.loading", "loading 3 modules...") +
                             line("INFO", "odoo.modules.loading", "Loading module sale (2/3)") +
                             line("INFO", "odoo.modules.loading", "Loading module sale_x (3/3)") +
                             line("INFO", "odoo.modules.registry", "Registry loaded in 0.5s");
    std::vector<std::string> progress;
    const ModuleRunLog log = read(text, &progress);
    EXPECT_EQ(progress, (std::vector<std::string>{"sale 2", "sale_x 3"}));
    EXPECT_EQ(log.Loaded(), (std::set<std::string>{"sale", "sale_x"}));
    EXPECT_TRUE(log.LoadFailures().empty());
    EXPECT_TRUE(log.FailureLines().empty());
}

// A module that takes long shows while it loads, not once the next line
// arrives.
TEST(ModuleRunLog, TellsTheModuleAsSoonAsItsLineIsComplete) {
    std::vector<std::string> progress;
    ModuleRunLog log([&](const ModuleLoading& loading) { progress.push_back(loading.module); });
    const std::string text = line("INFO", "odoo.modules.loading", "Loading module slow (1/1)");
    log.Feed(text.substr(0, text.size() - 1));
    EXPECT_TRUE(progress.empty());
    log.Feed("\n");
    EXPECT_EQ(progress, (std::vector<std::string>{"slow"}));
    log.Finish();
    EXPECT_EQ(progress.size(), 1U);
}

TEST(ModuleRunLog, KeepsTheLastLinesOfAnyOutput) {
    std::string text;
    for (int i = 1; i <= 12; ++i) text += "line " + std::to_string(i) + "\n";
    text += "sh: 1: exec: /opt/odoo/odoo/odoo-bin: not found";
    const ModuleRunLog log = read(text);
    ASSERT_EQ(log.LastLines().size(), 10U);
    EXPECT_EQ(log.LastLines().front(), "line 4");
    EXPECT_EQ(log.LastLines().back(), "sh: 1: exec: /opt/odoo/odoo/odoo-bin: not found");
    EXPECT_TRUE(log.FailureLines().empty());
}

TEST(ModuleRunLog, UnknownNamesAreLoadFailures) {
    const ModuleRunLog log =
        read(line("WARNING", "odoo.modules.loading", "invalid module names, ignored: nosuch, other"));
    ASSERT_EQ(log.LoadFailures().size(), 2U);
    EXPECT_EQ(log.LoadFailures()[0].module, "nosuch");
    EXPECT_EQ(log.LoadFailures()[1].module, "other");
}

TEST(ModuleRunLog, FailureLinesAreTheLastTracebackWithItsRecord) {
    const std::string first = line("ERROR", "odoo.modules.registry", "Failed to load registry") +
                              "Traceback (most recent call last):\n  File \"a.py\", line 1\nKeyError: 'a'\n";
    const std::string last = line("CRITICAL", "odoo.service.server", "Failed to initialize database `shop`.") +
                             "Traceback (most recent call last):\n"
                             "  File \"/opt/odoo/addons/sale_x/models/order.py\", line 3, in <module>\n"
                             "ValueError: bad field\n\n";
    const ModuleRunLog log =
        read(first + last + line("ERROR", "odoo.sql_db", "bad query") + line("INFO", "odoo", "shutting down"));
    EXPECT_EQ(log.FailureLines(),
              (std::vector<std::string>{
                  "2026-05-01 12:00:00,123 4711 CRITICAL shop odoo.service.server: Failed to initialize database "
                  "`shop`.",
                  "Traceback (most recent call last):",
                  "  File \"/opt/odoo/addons/sale_x/models/order.py\", line 3, in <module>",
                  "ValueError: bad field",
              }));
}

TEST(ModuleRunLog, FailureLinesOfAProgramThatDied) {
    struct Case {
        const char* what;
        std::string text;
    };
    const std::string traceback =
        "Traceback (most recent call last):\n  File \"odoo-bin\", line 8\nSystemError: boom\n";
    const Case cases[] = {
        {"before any record", "some output\n" + traceback},
        {"after an info record", line("INFO", "odoo", "Odoo version 17.0") + traceback},
    };
    for (const Case& c : cases) {
        const ModuleRunLog log = read(c.text);
        EXPECT_EQ(log.FailureLines(), (std::vector<std::string>{"Traceback (most recent call last):",
                                                                "  File \"odoo-bin\", line 8", "SystemError: boom"}))
            << c.what;
    }
}

TEST(ModuleRunLog, ErrorsWithoutTracebackAndWarningsWithOne) {
    std::string text =
        line("WARNING", "odoo.modules.module", "overcame it") + "Traceback (most recent call last):\nOSError: x\n";
    EXPECT_TRUE(read(text).FailureLines().empty());
    for (int i = 1; i <= 7; ++i) text += line("ERROR", "odoo.addons.base", "error " + std::to_string(i));
    const std::vector<std::string> lines = read(text).FailureLines();
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines.front(), "2026-05-01 12:00:00,123 4711 ERROR shop odoo.addons.base: error 3");
    EXPECT_EQ(lines.back(), "2026-05-01 12:00:00,123 4711 ERROR shop odoo.addons.base: error 7");
}

}  // namespace
}  // namespace zun::odoo
