#pragma once

// How the application layer tells what it is doing: each line goes to a
// callback with its kind, and the command layer shows it in its style.

#include <functional>
#include <string>

namespace zun::project {

enum class LineKind {
    Step,     // a step of a longer sequence
    SubStep,  // a part of the step before it
    Info,     // something done on the way
    Warning,  // a failure the sequence goes on after
    Wait,     // a wait of unknown length begins; the next line (or the end) ends it
};

using Progress = std::function<void(LineKind, const std::string&)>;

}  // namespace zun::project
