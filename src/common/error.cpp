#include "common/error.hpp"

#include <cstring>

namespace zun {

Error Error::sentinel(std::string message) {
    Error error(std::move(message));
    error.identity_ = std::make_shared<const char>('\0');
    return error;
}

Error Error::wrapping(std::string message, Error cause) {
    Error error(std::move(message));
    error.cause_ = std::make_shared<const Error>(std::move(cause));
    return error;
}

bool Error::is(const Error& target) const {
    if (!target.identity_) return false;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->identity_ == target.identity_) return true;
    }
    return false;
}

Error Error::withExitStatus(std::string message, int status) {
    Error error(std::move(message));
    error.exit_status_ = status;
    return error;
}

int Error::exitStatus() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->exit_status_ != 0) return e->exit_status_;
    }
    return 0;
}

Error Error::withHint(std::string hint) const {
    Error error = *this;
    error.hint_ = std::move(hint);
    return error;
}

const std::string& Error::hint() const {
    static const std::string none;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (!e->hint_.empty()) return e->hint_;
    }
    return none;
}

std::string errno_text(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace zun
