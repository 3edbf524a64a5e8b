#include "doctor/check.hpp"

#include <algorithm>

#include "host/text.hpp"

namespace zun::doctor {

namespace {

constexpr std::size_t kLevelWidth = 6;

const ui::Style& levelStyle(Level level) {
    switch (level) {
        case Level::Ok: return ui::Success;
        case Level::Warn: return ui::Warning;
        case Level::Fail: return ui::Error;
        case Level::Skip: break;
    }
    return ui::Info;
}

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

std::string lowered(std::string_view word) {
    std::string out(word);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(c | 0x20); });
    return out;
}

}  // namespace

std::string_view LevelWord(Level level) {
    switch (level) {
        case Level::Ok: return "OK";
        case Level::Warn: return "WARN";
        case Level::Fail: return "FAIL";
        case Level::Skip: return "SKIP";
    }
    return "?";
}

Check Ok(std::string name, std::string detail) { return {std::move(name), Level::Ok, std::move(detail), ""}; }

Check Warn(std::string name, std::string detail, std::string fix) {
    return {std::move(name), Level::Warn, std::move(detail), std::move(fix)};
}

Check Fail(std::string name, std::string detail, std::string fix) {
    return {std::move(name), Level::Fail, std::move(detail), std::move(fix)};
}

Check Skip(std::string name, std::string detail) { return {std::move(name), Level::Skip, std::move(detail), ""}; }

std::string RenderLine(const Check& check, std::size_t nameWidth, ui::ColorProfile profile) {
    // The padding goes outside the colour codes so that columns line up.
    const std::string_view word = LevelWord(check.level);
    std::string line = levelStyle(check.level).Render(word, profile);
    line.append(kLevelWidth > word.size() ? kLevelWidth - word.size() : 1, ' ');
    line += padded(host::Printable(check.name), nameWidth + 2);
    line += host::Printable(check.detail);
    if (!check.fix.empty()) line += "  fix: " + host::Printable(check.fix);
    return line;
}

std::vector<std::string> RenderLines(const std::vector<Check>& checks, ui::ColorProfile profile) {
    std::size_t width = 0;
    for (const auto& check : checks) width = std::max(width, check.name.size());
    std::vector<std::string> lines;
    lines.reserve(checks.size());
    for (const auto& check : checks) lines.push_back(RenderLine(check, width, profile));
    return lines;
}

nlohmann::json ToJSON(const std::vector<Check>& checks) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& check : checks) {
        out.push_back({{"name", check.name},
                       {"status", lowered(LevelWord(check.level))},
                       {"detail", check.detail},
                       {"fix", check.fix}});
    }
    return out;
}

int ExitStatus(const std::vector<Check>& checks) {
    return std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.level == Level::Fail; }) ? 1 : 0;
}

}  // namespace zun::doctor
