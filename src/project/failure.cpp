#include "project/failure.hpp"

#include <string>

namespace zun::project {

Error contextError(const Error& cause, std::string_view context) { return wrap(cause, "{}: {}", context, cause); }

Error oneLineError(const Error& cause, std::string_view context) {
    std::string text;
    bool pendingBlank = false;
    for (char c : cause.message()) {
        if (c == '\n') {
            pendingBlank = true;
        } else if (pendingBlank && (c == '\t' || c == ' ')) {
            continue;
        } else {
            if (pendingBlank) text += ' ';
            pendingBlank = false;
            text += c;
        }
    }
    return wrap(cause, "{}: {}", context, text);
}

}  // namespace zun::project
