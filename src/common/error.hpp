#pragma once

// Errors are values. An Error carries its full message text, optionally the
// error it wraps (its cause) and, for sentinels, an identity that survives
// copying and wrapping so callers can test "is this ErrNotFound?".

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zun {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // A sentinel: an error with its own identity, compared with is().
    static Error sentinel(std::string message);

    // message carries the cause's text already (built by wrap()); cause is kept.
    static Error wrapping(std::string message, Error cause);

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // True when this error or any error in its cause chain is `target`
    // (same sentinel identity).
    bool is(const Error& target) const;

    // A failure that asks the program to end with `status` (1 to 255), as a
    // command run inside a container does when it ends with that status. With
    // an empty message the program ends quietly: the command has said what it
    // had to say itself.
    static Error withExitStatus(std::string message, int status);

    // The exit status asked for by this error or the first of its causes that
    // asks for one; 0 when none does.
    int exitStatus() const;

    // The same error with a hint: what the user can do about it (a fix, as
    // "please download the repo version 17.0"). Shown on a line of its own
    // below the error text; wrapping keeps it.
    Error withHint(std::string hint) const;

    // The hint of this error or of the first of its causes that has one; ""
    // when none does.
    const std::string& hint() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<const char> identity_;
    int exit_status_ = 0;
    std::string hint_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A new error from a format string; no cause.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A new error whose text is built from the format (which normally prints the
// cause itself through one of the arguments) and which keeps `cause`.
template <class... Args>
Error wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
    return Error::wrapping(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// The text of errno `code` as the C library reports it ("No such file or directory").
std::string errno_text(int code);

}  // namespace zun

template <>
struct fmt::formatter<zun::Error> : fmt::formatter<std::string_view> {
    auto format(const zun::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
