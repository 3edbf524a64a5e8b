#include "cli/secret_input.hpp"

#include <unistd.h>

#include <cerrno>

namespace zun::cli {

Result<std::string> ReadSecretLine() {
    std::string line;
    char c = 0;
    // One byte at a time: nothing after the first line is taken from the stream.
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errorf("cannot read standard input: {}", errno_text(errno)));
        }
        if (n == 0 || c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return fail(Error("no secret on standard input"));
    return line;
}

}  // namespace zun::cli
