#include "odoo/module_run.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zun::odoo {

namespace {

// Error lines shown when no error carries a traceback.
constexpr std::size_t kErrorLinesShown = 5;
// Lines before the first record kept for a traceback among them.
constexpr std::size_t kStrayLinesKept = 400;
// Lines of the output kept for LastLines.
constexpr std::size_t kLastLinesKept = 10;
constexpr std::string_view kTracebackStart = "Traceback (most recent call last):";

bool errorLevel(const std::string& level) { return level == "ERROR" || level == "CRITICAL"; }

std::string headLine(const LogRecord& record) {
    return fmt::format("{} {} {} {} {}: {}", record.time, record.pid, record.level, record.db, record.logger,
                       record.message);
}

// The lines from the first traceback among `lines` on; empty without one.
std::vector<std::string> fromTraceback(const std::vector<std::string>& lines) {
    auto start = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& line) { return line.starts_with(kTracebackStart); });
    return {start, lines.end()};
}

}  // namespace

ModuleRunLog::ModuleRunLog(OnLoading onLoading)
    : on_loading_(std::move(onLoading)), reader_([this](LogRecord&& record) { take(std::move(record)); }) {}

void ModuleRunLog::Feed(std::string_view bytes) {
    reader_.Feed(bytes);
    // The reader hands a record on only once the next one begins; the module
    // being loaded is told as soon as its line is complete, or a slow module
    // would show as the one before it.
    partial_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        line(std::string_view(partial_).substr(start, end - start));
    }
    partial_.erase(0, start);
}

void ModuleRunLog::Finish() {
    if (!partial_.empty()) line(partial_);
    partial_.clear();
    reader_.Finish();
}

void ModuleRunLog::line(std::string_view text) {
    last_lines_.emplace_back(text);
    if (last_lines_.size() > kLastLinesKept) last_lines_.erase(last_lines_.begin());
    auto record = ParseLogLine(text);
    if (!record || record->level != "INFO") return;
    if (auto loading = AsModuleLoading(*record)) {
        loaded_.insert(loading->module);
        if (on_loading_) on_loading_(*loading);
    }
}

void ModuleRunLog::take(LogRecord&& record) {
    if (record.level.empty()) {
        if (stray_.size() < kStrayLinesKept) stray_.push_back(record.message);
        if (auto traceback = fromTraceback(stray_); !traceback.empty()) last_traceback_ = std::move(traceback);
        return;
    }
    for (auto& failure : AsLoadFailures(record)) load_failures_.push_back(std::move(failure));
    while (!record.following.empty() && record.following.back().empty()) record.following.pop_back();
    if (errorLevel(record.level)) {
        if (!record.following.empty()) {
            last_traceback_ = {headLine(record)};
            last_traceback_.insert(last_traceback_.end(), record.following.begin(), record.following.end());
        } else {
            last_errors_.push_back(headLine(record));
            if (last_errors_.size() > kErrorLinesShown) last_errors_.erase(last_errors_.begin());
        }
    } else if (record.level == "WARNING") {
        // Odoo warns with a traceback now and then about what it overcame.
    } else if (auto traceback = fromTraceback(record.following); !traceback.empty()) {
        last_traceback_ = std::move(traceback);
    }
}

std::vector<std::string> ModuleRunLog::FailureLines() const {
    if (!last_traceback_.empty()) return last_traceback_;
    return last_errors_;
}

}  // namespace zun::odoo
