#include "backup/dumpguard.hpp"

#include <algorithm>
#include <cctype>

namespace zun::backup {

namespace {

// Enough of a line to read its first two words, or to see it is long.
constexpr std::size_t kHeadBytes = 64;
constexpr std::size_t kTailBytes = 16;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The first `count` words of `text`, upper-cased and joined by one space.
std::string firstWords(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        text = trimmed(text);
        const std::size_t end = std::min(
            text.size(), static_cast<std::size_t>(
                             std::ranges::find_if(text, [](char c) { return isBlank(c) || c == ';'; }) - text.begin()));
        if (end == 0) break;
        if (!out.empty()) out += ' ';
        out += upper(text.substr(0, end));
        text.remove_prefix(end);
    }
    return out;
}

// The psql command at the start of `line` (without its backslash).
std::string_view metaCommand(std::string_view line) {
    line.remove_prefix(1);
    const auto end = std::ranges::find_if(line, [](char c) { return isBlank(c) || c == '\\'; });
    return line.substr(0, static_cast<std::size_t>(end - line.begin()));
}

}  // namespace

Result<DumpGuard::Decision> DumpGuard::decide(bool lineEnded) {
    const std::string_view line = trimmed(head_);
    if (copying_) return Decision::Pass;
    if (!lineEnded && line.size() < kHeadBytes && head_.size() < 4 * kHeadBytes) return Decision::Wait;
    if (line.starts_with('\\')) {
        const std::string_view command = metaCommand(line);
        if (command == "restrict" || command == "unrestrict") return Decision::Pass;
        if (command == "c" || command == "connect") {
            return fail(errorf("the dump switches to another database at line {} (\\{}): make it without --create",
                               line_, command));
        }
        return fail(
            errorf("the dump runs the psql command \\{} at line {}, which a restore does not allow", command, line_));
    }
    const std::string words = firstWords(line, 2);
    if (words == "CREATE DATABASE" || words == "DROP DATABASE") {
        return fail(errorf("the dump {}s a database at line {} ({}): make it without --create",
                           words.starts_with('C') ? "create" : "drop", line_, words));
    }
    if (firstWords(line, 3) == "COMMENT ON EXTENSION") return Decision::LeaveOut;
    return Decision::Pass;
}

void DumpGuard::scanLeftOut(std::string_view text) {
    for (char c : text) {
        if (quote_ == 0 && (c == '\'' || c == '"')) {
            quote_ = c;
        } else if (c == quote_) {
            quote_ = 0;  // a doubled quote closes and opens again
        }
    }
}

void DumpGuard::endLine() {
    if (leaving_) {
        // The statement goes on while a quote is open or until a line ends
        // with its semicolon; its next line is left out undecided.
        leaving_ = quote_ != 0 || !trimmed(tail_).ends_with(';');
        head_.clear();
        tail_.clear();
        decided_ = leaving_;
        ++line_;
        return;
    }
    if (copying_) {
        if (trimmed(head_) == "\\.") copying_ = false;
    } else {
        const std::string first = firstWords(trimmed(head_), 1);
        const std::string last = upper(trimmed(tail_));
        copying_ = first == "COPY" && (last.ends_with("FROM STDIN;") || last.ends_with(" STDIN;"));
    }
    head_.clear();
    tail_.clear();
    decided_ = false;
    ++line_;
}

Status DumpGuard::Feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const bool ends = newline != std::string_view::npos;
        const std::string_view piece = bytes.substr(0, ends ? newline + 1 : bytes.size());
        bytes.remove_prefix(piece.size());
        const std::string_view text = ends ? piece.substr(0, piece.size() - 1) : piece;

        tail_ += text;
        if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
        if (decided_ && leaving_) {
            scanLeftOut(text);
        } else if (decided_) {
            if (head_.size() < kHeadBytes) head_ += text.substr(0, kHeadBytes - head_.size());
            if (auto sent = sink_(piece); !sent) return sent;
        } else {
            head_ += text;
            auto decision = decide(ends);
            if (!decision) return fail(decision.error());
            if (*decision == Decision::LeaveOut) {
                decided_ = leaving_ = true;
                scanLeftOut(head_);
            } else if (*decision == Decision::Pass) {
                decided_ = true;
                if (auto sent = sink_(head_); !sent) return sent;
                if (ends) {
                    if (auto sent = sink_("\n"); !sent) return sent;
                }
                if (head_.size() > kHeadBytes) head_.resize(kHeadBytes);
            }
        }
        if (ends) endLine();
    }
    return {};
}

Status DumpGuard::Finish() {
    if (decided_ || head_.empty()) return {};
    auto decision = decide(true);
    if (!decision) return fail(decision.error());
    if (*decision == Decision::LeaveOut) return {};
    return sink_(head_);
}

}  // namespace zun::backup
