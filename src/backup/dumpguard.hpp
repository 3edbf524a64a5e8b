#pragma once

// The lines of a plain SQL dump that a restore refuses before psql sees
// them: psql commands (`\connect`, `\!`, `\copy` ...) and statements that
// create or drop a database. A restore loads into the new database it made;
// pg_dump writes such lines only with --create, and anything else that does
// is not a dump of one database. `\restrict` and `\unrestrict`, which newer
// pg_dump versions write around a dump, are let through.
//
// `COMMENT ON EXTENSION` statements are left out: only an extension's owner
// may comment on it, the role that loads a dump owns none, and the comment
// is the one the extension brings anyway.
//
// The lines of a `COPY ... FROM stdin;` block are data and pass as they are.
// A line is held back until it is decided, so psql never starts one that is
// refused.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zun::backup {

class DumpGuard {
public:
    using Sink = std::function<Status(std::string_view)>;
    explicit DumpGuard(Sink sink) : sink_(std::move(sink)) {}

    // Passes `bytes` on to the sink, up to the start of a line not yet
    // decided. Fails, naming the line, on a refused one.
    Status Feed(std::string_view bytes);
    // The end of the dump: decides and passes the last line.
    Status Finish();

private:
    enum class Decision { Wait, Pass, LeaveOut };
    // What to do with the current line, or Wait for more of it.
    Result<Decision> decide(bool lineEnded);
    // Follows the quotes of a statement being left out, to find its end.
    void scanLeftOut(std::string_view text);
    void endLine();

    Sink sink_;
    std::string head_;      // the start of the current line (held back until decided)
    std::string tail_;      // the last non-blank bytes of the current line
    bool decided_ = false;  // the current line was let through
    bool copying_ = false;  // inside a COPY ... FROM stdin block
    bool leaving_ = false;  // the current line belongs to a statement left out
    char quote_ = 0;        // the quote open in the statement left out, if any
    std::uint64_t line_ = 1;
};

}  // namespace zun::backup
