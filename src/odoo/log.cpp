#include "odoo/log.hpp"

#include <cctype>
#include <charconv>

namespace zun::odoo {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "2024-05-01 12:00:00,123": digits where Odoo's asctime has them.
bool isAsctime(std::string_view text) {
    constexpr std::string_view shape = "0000-00-00 00:00:00,000";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? !isDigit(text[i]) : text[i] != shape[i]) return false;
    }
    return true;
}

// The next space-separated word of `rest`, taken off it.
std::string_view takeWord(std::string_view& rest) {
    auto end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return word;
}

// The level without the colour codes Odoo puts around it on a terminal.
std::string plainLevel(std::string_view word) {
    std::string level;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '\x1b') {
            while (i < word.size() && word[i] != 'm') ++i;
            continue;
        }
        level += word[i];
    }
    return level;
}

bool allUpper(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isupper(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::optional<int> number(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The add-on a test logger belongs to: "odoo.addons.<module>.tests...".
std::string moduleOfLogger(std::string_view logger) {
    constexpr std::string_view prefix = "odoo.addons.";
    if (!startsWith(logger, prefix)) return "";
    logger.remove_prefix(prefix.size());
    return std::string(logger.substr(0, logger.find('.')));
}

// "TestSale.test_order" or "Subtest TestSale.test_order (x=1)" as a class
// and a method.
std::optional<TestName> testName(std::string_view logger, std::string_view description) {
    if (startsWith(description, "Subtest ")) description.remove_prefix(8);
    description = description.substr(0, description.find(' '));
    auto dot = description.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == description.size()) return std::nullopt;
    return TestName{moduleOfLogger(logger), std::string(description.substr(0, dot)),
                    std::string(description.substr(dot + 1))};
}

// The exception line of the last traceback in `lines`: the first line after
// "Traceback (most recent call last):" that is not one of its indented frames.
std::string exceptionLine(const std::vector<std::string>& lines) {
    std::string found;
    bool inTraceback = false;
    for (const auto& line : lines) {
        if (startsWith(line, "Traceback (most recent call last):")) {
            inTraceback = true;
            continue;
        }
        if (inTraceback && !line.empty() && line[0] != ' ') {
            found = line;
            inTraceback = false;
        }
    }
    if (found.empty()) {
        for (const auto& line : lines) {
            if (!line.empty()) return line;
        }
    }
    return found;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

std::optional<LogRecord> ParseLogLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 24 || !isAsctime(line.substr(0, 23)) || line[23] != ' ') return std::nullopt;
    LogRecord record;
    record.time = std::string(line.substr(0, 23));
    std::string_view rest = line.substr(24);
    auto pid = number(takeWord(rest));
    if (!pid) return std::nullopt;
    record.pid = *pid;
    record.level = plainLevel(takeWord(rest));
    if (!allUpper(record.level)) return std::nullopt;
    std::string_view db = takeWord(rest);
    if (db.empty()) return std::nullopt;
    record.db = std::string(db);
    auto colon = rest.find(": ");
    if (colon == std::string_view::npos || colon == 0 || rest.substr(0, colon).find(' ') != std::string_view::npos) {
        // "name:" with an empty message ends the line.
        if (rest.size() < 2 || rest.back() != ':' || rest.find(' ') != std::string_view::npos) return std::nullopt;
        record.logger = std::string(rest.substr(0, rest.size() - 1));
        return record;
    }
    record.logger = std::string(rest.substr(0, colon));
    record.message = std::string(rest.substr(colon + 2));
    return record;
}

void LogReader::Feed(std::string_view bytes) {
    partial_.append(bytes);
    std::size_t start = 0;
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
        line(std::string_view(partial_).substr(start, end - start));
        start = end + 1;
    }
    partial_.erase(0, start);
}

void LogReader::Finish() {
    if (!partial_.empty()) {
        line(partial_);
        partial_.clear();
    }
    if (held_) sink_(std::move(*held_));
    held_.reset();
}

void LogReader::line(std::string_view text) {
    if (auto record = ParseLogLine(text)) {
        if (held_) sink_(std::move(*held_));
        held_ = std::move(record);
        return;
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (held_) {
        held_->following.emplace_back(text);
        return;
    }
    LogRecord stray;
    stray.message = std::string(text);
    sink_(std::move(stray));
}

std::optional<ModuleLoading> AsModuleLoading(const LogRecord& record) {
    std::string_view message = record.message;
    if (!startsWith(message, "Loading module ") && !startsWith(message, "loading module ")) return std::nullopt;
    message.remove_prefix(15);
    auto open = message.find(" (");
    auto slash = message.find('/', open);
    if (open == std::string_view::npos || slash == std::string_view::npos || message.back() != ')') return std::nullopt;
    auto index = number(message.substr(open + 2, slash - open - 2));
    auto count = number(message.substr(slash + 1, message.size() - slash - 2));
    if (!index || !count || open == 0) return std::nullopt;
    return ModuleLoading{std::string(message.substr(0, open)), *index, *count};
}

std::optional<int> AsModuleCount(const LogRecord& record) {
    std::string_view message = record.message;
    if (!startsWith(message, "loading ")) return std::nullopt;
    message.remove_prefix(8);
    auto space = message.find(' ');
    if (space == std::string_view::npos || message.substr(space) != " modules...") return std::nullopt;
    return number(message.substr(0, space));
}

std::optional<TestName> AsTestStart(const LogRecord& record) {
    std::string_view message = record.message;
    if (!startsWith(message, "Starting ") || message.size() < 13 || message.substr(message.size() - 4) != " ...") {
        return std::nullopt;
    }
    return testName(record.logger, message.substr(9, message.size() - 13));
}

std::optional<TestFailure> AsTestFailure(const LogRecord& record) {
    if (record.level != "ERROR") return std::nullopt;
    std::string_view message = record.message;
    TestFailure failure;
    if (startsWith(message, "FAIL: ")) {
        failure.outcome = TestOutcome::Failed;
        message.remove_prefix(6);
    } else if (startsWith(message, "ERROR: ")) {
        failure.outcome = TestOutcome::Error;
        message.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    auto name = testName(record.logger, message);
    if (!name) return std::nullopt;
    failure.test = std::move(*name);
    failure.traceback = record.following;
    while (!failure.traceback.empty() && failure.traceback.back().empty()) failure.traceback.pop_back();
    failure.firstLine = exceptionLine(failure.traceback);
    return failure;
}

std::optional<TestSummary> AsTestSummary(const LogRecord& record) {
    if (record.logger != "odoo.tests.result") return std::nullopt;
    std::string_view rest = record.message;
    TestSummary summary;
    auto failed = number(takeWord(rest));
    if (!failed || takeWord(rest) != "failed,") return std::nullopt;
    auto errors = number(takeWord(rest));
    if (!errors || takeWord(rest) != "error(s)" || takeWord(rest) != "of") return std::nullopt;
    auto tests = number(takeWord(rest));
    if (!tests || !startsWith(takeWord(rest), "test")) return std::nullopt;
    summary.failed = *failed;
    summary.errors = *errors;
    summary.tests = *tests;
    return summary;
}

std::vector<LoadFailure> AsLoadFailures(const LogRecord& record) {
    std::string_view message = record.message;
    if (startsWith(message, "Couldn't load module ")) {
        return {{trimmed(message.substr(21)), "could not be loaded"}};
    }
    constexpr std::string_view demoEnd = " demo data failed to install, installed without demo data";
    if (startsWith(message, "Module ") && message.ends_with(demoEnd)) {
        std::string module = trimmed(message.substr(7, message.size() - 7 - demoEnd.size()));
        std::string cause = exceptionLine(record.following);
        return {{module, cause.empty() ? "its demo data failed to install" : "demo data: " + cause}};
    }
    if (startsWith(message, "invalid module names, ignored: ")) {
        std::vector<LoadFailure> failures;
        std::string_view names = message.substr(31);
        while (!names.empty()) {
            auto comma = names.find(',');
            std::string name = trimmed(names.substr(0, comma));
            if (!name.empty()) failures.push_back({name, "no such module"});
            names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
        }
        return failures;
    }
    if (startsWith(message, "Failed to initialize database ")) {
        std::string cause = exceptionLine(record.following);
        return {{"", cause.empty() ? std::string(message) : cause}};
    }
    return {};
}

}  // namespace zun::odoo
