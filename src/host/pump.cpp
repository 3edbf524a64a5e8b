#include "host/pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/fd.hpp"

namespace zun::host {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

struct Pipe {
    Fd reader;
    Fd writer;
};

// A pipe of 1 MiB rather than 64 KiB: the two threads on its ends then wake
// each other a sixteenth as often. Where the system allows less, the pipe
// stays as it is.
Result<Pipe> widePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errorf("cannot make a pipe: {}", errno_text(errno)));
    Pipe pipe{Fd(ends[0]), Fd(ends[1])};
    (void)::fcntl(pipe.writer.get(), F_SETPIPE_SZ, 1 << 20);
    return pipe;
}

}  // namespace

Status PumpFrom(const std::function<Status(int)>& producer, const ByteSink& sink) {
    auto pipe = widePipe();
    if (!pipe) return fail(pipe.error());
    Status produced;
    std::thread thread([&] {
        produced = producer(pipe->writer.get());
        pipe->writer.reset();
    });
    Status consumed;
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::read(pipe->reader.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (consumed) consumed = fail(errorf("read: {}", errno_text(errno)));
            break;
        }
        if (n == 0) break;
        if (consumed) consumed = sink({buffer.data(), static_cast<std::size_t>(n)});
    }
    thread.join();
    if (!produced) return produced;
    return consumed;
}

Status PumpInto(const std::function<Status(int)>& consumer, const std::function<Status(const ByteSink&)>& source) {
    auto pipe = widePipe();
    if (!pipe) return fail(pipe.error());
    (void)::fcntl(pipe->writer.get(), F_SETFL, O_NONBLOCK);
    std::atomic<bool> done = false;
    Status consumed;
    std::thread thread([&] {
        consumed = consumer(pipe->reader.get());
        done = true;
    });
    const ByteSink feed = [&](std::string_view bytes) -> Status {
        while (!bytes.empty()) {
            if (done) return fail(errorf("the loader ended before its input"));
            const ssize_t n = ::write(pipe->writer.get(), bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(errorf("write: {}", errno_text(errno)));
            pollfd wait{.fd = pipe->writer.get(), .events = POLLOUT, .revents = 0};
            (void)::poll(&wait, 1, 200);
        }
        return {};
    };
    Status fed = source(feed);
    pipe->writer.reset();
    thread.join();
    if (!consumed) return consumed;
    return fed;
}

}  // namespace zun::host
