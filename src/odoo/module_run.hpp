#pragma once

// What the log of an install or update run tells as it comes: the module
// being loaded (for the progress line), the modules Odoo installed or
// updated, the ones it could not, and the traceback to show when the run
// fails.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "odoo/log.hpp"

namespace zun::odoo {

class ModuleRunLog {
public:
    using OnLoading = std::function<void(const ModuleLoading&)>;
    explicit ModuleRunLog(OnLoading onLoading = {});

    // Output of odoo-bin as it arrives, in pieces of any size.
    void Feed(std::string_view bytes);
    // The end of the output: what is still held is read.
    void Finish();

    // The modules Odoo installed or updated ("Loading module" at INFO; at
    // DEBUG Odoo names every module it loads, installed or not).
    const std::set<std::string>& Loaded() const { return loaded_; }
    // What spoiled the run though odoo-bin may have ended well: unknown
    // names, a module that could not be loaded, demo data that failed.
    const std::vector<LoadFailure>& LoadFailures() const { return load_failures_; }
    // The lines to show for a failed run: the last ERROR or CRITICAL record
    // that carries a traceback, with it (or a traceback Python printed on its
    // own, as when odoo-bin dies), whichever came last; without any, the
    // last few ERROR and CRITICAL lines. Empty when the log holds no error.
    std::vector<std::string> FailureLines() const;
    // The last lines of the output, for a run that failed without a word in
    // Odoo's log (odoo-bin missing, a shell's complaint).
    const std::vector<std::string>& LastLines() const { return last_lines_; }

private:
    void take(LogRecord&& record);
    void line(std::string_view text);

    OnLoading on_loading_;
    LogReader reader_;
    std::string partial_;
    std::vector<std::string> last_lines_;
    std::set<std::string> loaded_;
    std::vector<LoadFailure> load_failures_;
    std::vector<std::string> last_traceback_;
    std::vector<std::string> last_errors_;
    // Lines before any record (a program that died before logging).
    std::vector<std::string> stray_;
};

}  // namespace zun::odoo
