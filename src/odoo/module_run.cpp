#include "odoo/module_run.hpp"

#include <cctype>
#include <charconv>

namespace zun::odoo {

namespace {

// Error records shown when none carries a traceback.
constexpr std::size_t kErrorRecordsShown = 5;

bool digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// The next word of `rest` (up to a space), taken off it.
std::string_view takeWord(std::string_view& rest) {
    const std::size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return word;
}

struct RecordHead {
    std::string_view level;
    std::string_view logger;
    std::string_view message;
};

// The head of a record: "YYYY-MM-DD HH:MM:SS,mmm PID LEVEL DB LOGGER: MESSAGE".
std::optional<RecordHead> recordHead(std::string_view line) {
    std::string_view rest = line;
    const std::string_view date = takeWord(rest);
    const std::string_view time = takeWord(rest);
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
    if (time.size() < 12 || time[2] != ':' || time[5] != ':' || time[8] != ',') return std::nullopt;
    if (!digits(takeWord(rest))) return std::nullopt;
    RecordHead head;
    head.level = takeWord(rest);
    if (head.level.empty()) return std::nullopt;
    takeWord(rest);  // the database, "?" when none
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    head.logger = rest.substr(0, colon);
    head.message = rest.substr(colon + 2);
    return head;
}

bool errorLevel(std::string_view level) { return level == "ERROR" || level == "CRITICAL"; }

bool parseInt(std::string_view text, int& value) {
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    return code == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ModuleLoading> LoadingModule(std::string_view line) {
    auto head = recordHead(line);
    // At DEBUG Odoo names every module it loads, installed or not: only the
    // INFO lines are the ones being installed or updated.
    if (!head || head->level != "INFO" || head->logger != "odoo.modules.loading") return std::nullopt;
    constexpr std::string_view prefix = "Loading module ";
    std::string_view message = head->message;
    if (!message.starts_with(prefix) || !message.ends_with(')')) return std::nullopt;
    message.remove_prefix(prefix.size());
    message.remove_suffix(1);
    const std::size_t open = message.find(" (");
    const std::size_t slash = message.rfind('/');
    if (open == std::string_view::npos || slash == std::string_view::npos || slash < open) return std::nullopt;
    ModuleLoading loading;
    loading.name = std::string(message.substr(0, open));
    if (!parseInt(message.substr(open + 2, slash - open - 2), loading.index)) return std::nullopt;
    if (!parseInt(message.substr(slash + 1), loading.count)) return std::nullopt;
    return loading;
}

void FailureTail::Feed(std::string_view line) {
    auto head = recordHead(line);
    if (!head) {
        // A line of the record above: a traceback, or a message's own lines.
        // A traceback outside any record is Python's own, of a program that
        // died before or beside its logging.
        if (!in_error_ && line.starts_with("Traceback (most recent call last):")) in_error_ = true;
        if (in_error_) current_.emplace_back(line);
        return;
    }
    closeRecord();
    in_error_ = errorLevel(head->level);
    if (in_error_) current_.emplace_back(line);
}

void FailureTail::closeRecord() {
    if (!in_error_) return;
    if (current_.size() > 1) {
        last_traceback_ = current_;
    } else {
        last_errors_.push_back(current_.front());
        if (last_errors_.size() > kErrorRecordsShown) last_errors_.erase(last_errors_.begin());
    }
    current_.clear();
    in_error_ = false;
}

std::vector<std::string> FailureTail::Lines() const {
    // The record still open at the end of the log counts too.
    FailureTail closed = *this;
    closed.closeRecord();
    if (!closed.last_traceback_.empty()) return closed.last_traceback_;
    return closed.last_errors_;
}

std::optional<ModuleLoading> ModuleRunLog::Feed(std::string_view line) {
    failure_.Feed(line);
    if (auto loading = LoadingModule(line)) {
        loaded_.insert(loading->name);
        return loading;
    }
    auto head = recordHead(line);
    constexpr std::string_view kUnknown = "invalid module names, ignored: ";
    if (head && head->logger == "odoo.modules.loading" && head->message.starts_with(kUnknown)) {
        std::string_view names = head->message.substr(kUnknown.size());
        while (!names.empty()) {
            const std::size_t comma = names.find(',');
            std::string_view name = names.substr(0, comma);
            while (name.starts_with(' ')) name.remove_prefix(1);
            while (name.ends_with(' ')) name.remove_suffix(1);
            if (!name.empty()) unknown_.insert(std::string(name));
            names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        }
    }
    return std::nullopt;
}

}  // namespace zun::odoo
