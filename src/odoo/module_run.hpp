#pragma once

// What the log of an install or update run tells as it comes: the module
// being loaded (for the progress line), and the traceback to show when the
// run fails. Odoo writes each record as
// "<date> <time>,<ms> <pid> <LEVEL> <db> <logger>: <message>", a multi-line
// message (a traceback) going on over the lines below it.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zun::odoo {

// "Loading module <name> (<index>/<count>)", logged at INFO for each module
// that is installed or updated.
struct ModuleLoading {
    std::string name;
    int index = 0;
    int count = 0;
    bool operator==(const ModuleLoading&) const = default;
};

// The module an INFO line says is being installed or updated, if it says so.
std::optional<ModuleLoading> LoadingModule(std::string_view line);

// Reads a run's log line by line and keeps what to show when the run fails:
// the last ERROR or CRITICAL record that carries a traceback, with its
// lines (or a traceback Python printed outside any record, as when odoo-bin
// dies); without any, the last ERROR or CRITICAL records themselves.
class FailureTail {
public:
    // One line, without its line feed.
    void Feed(std::string_view line);
    // The lines to show; empty when nothing went wrong in the log.
    std::vector<std::string> Lines() const;

private:
    void closeRecord();

    // The record being read, while it is an error one.
    std::vector<std::string> current_;
    bool in_error_ = false;
    std::vector<std::string> last_traceback_;
    std::vector<std::string> last_errors_;
};

// Everything a run's log says that decides its outcome, read line by line.
class ModuleRunLog {
public:
    // One line, without its line feed; the module it says is being loaded,
    // if it says so.
    std::optional<ModuleLoading> Feed(std::string_view line);

    // The modules Odoo installed or updated ("Loading module" at INFO).
    const std::set<std::string>& Loaded() const { return loaded_; }
    // The names Odoo refused as unknown ("invalid module names, ignored: a, b").
    const std::set<std::string>& Unknown() const { return unknown_; }
    const FailureTail& Failure() const { return failure_; }

private:
    std::set<std::string> loaded_;
    std::set<std::string> unknown_;
    FailureTail failure_;
};

}  // namespace zun::odoo
