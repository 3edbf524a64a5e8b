#pragma once

// The result of one `doctor` check and how the report shows it: a line per
// check for people, a JSON array for scripts, and the exit status.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/style.hpp"

namespace zun::doctor {

enum class Level {
    Ok,
    Warn,  // works, but something will bite later
    Fail,  // a command that needs this will fail
    Skip,  // not checked: what it needs failed earlier
};

// "OK", "WARN", "FAIL", "SKIP".
std::string_view LevelWord(Level level);

struct Check {
    std::string name;  // what is checked: daemon, idmap, network, image ...
    Level level = Level::Ok;
    std::string detail;  // what was found; never a secret
    std::string fix;     // for WARN and FAIL: the command that mends it, else ""
};

Check Ok(std::string name, std::string detail);
Check Warn(std::string name, std::string detail, std::string fix);
Check Fail(std::string name, std::string detail, std::string fix);
Check Skip(std::string name, std::string detail);

// One line (no newline): the level word padded to 6 columns (coloured for
// `profile`), the name padded to `nameWidth`, the detail and, when there is
// one, "  fix: <command>". Control characters in the texts are escaped.
std::string RenderLine(const Check& check, std::size_t nameWidth, ui::ColorProfile profile);

// Every line of the report, the names padded to the longest.
std::vector<std::string> RenderLines(const std::vector<Check>& checks, ui::ColorProfile profile);

// [{"name", "status" ("ok", "warn", "fail", "skip"), "detail", "fix"}, ...] in check order.
nlohmann::json ToJSON(const std::vector<Check>& checks);

// 1 when any check failed, else 0 (warnings and skipped checks pass).
int ExitStatus(const std::vector<Check>& checks);

}  // namespace zun::doctor
