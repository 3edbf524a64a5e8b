// ExecInstance: the exec request, its websockets, the copying of the
// streams and the command's exit status.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "incus/exec.hpp"
#include "incus/transport.hpp"
#include "net/net.hpp"

namespace zun::incus {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = write(fd, data.data(), data.size());
        if (written >= 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            poll(&ready, 1, -1);
            continue;
        }
        int code = errno;
        return fail(errorf("cannot write the command's output: {}", errno_text(code)));
    }
    return {};
}

// One output stream of the command: the websocket it arrives on and where
// it goes.
constexpr std::size_t kNotPolled = static_cast<std::size_t>(-1);

struct Output {
    net::WebSocket* socket;
    int fd;
    bool open = true;
    std::size_t pollAt = kNotPolled;  // its place in this round's poll set
};

// Frames taken from one output before the loop looks at input and signals
// again, so a flood of output cannot hold back Ctrl-C or a resize.
constexpr int kFramesPerRound = 16;

// The streams of one running session, copied on this thread alone: a frame
// is written out before the next one is read (the daemon is held back while
// the output is blocked), and one input frame is in flight at a time (input
// is not read while it goes out, and output keeps flowing meanwhile).
class Session {
public:
    Session(const ExecStreams& streams, bool interactive, net::WebSocket& control, std::vector<net::WebSocket>& data)
        : streams_(streams), interactive_(interactive), control_(control), input_(data[0]) {
        if (interactive) {
            outputs_.push_back({&data[0], streams.out, true, kNotPolled});
        } else {
            outputs_.push_back({&data[1], streams.out, true, kNotPolled});
            outputs_.push_back({&data[2], streams.err, true, kNotPolled});
        }
    }

    // Copies until every output stream has ended and been written out, or
    // until the grace of a passed on SIGTERM is over (Terminated()).
    Status Run() {
        while (outputOpen()) {
            if (graceOver()) return {};
            updateSending();
            std::vector<pollfd> fds;
            for (auto& output : outputs_) {
                output.pollAt = output.open ? fds.size() : kNotPolled;
                if (output.open) fds.push_back({output.socket->WaitHandle(), POLLIN, 0});
            }
            // Our own ends of the other websockets are watched too, so the
            // daemon's pings on them are answered and a pending input frame
            // moves on.
            const std::size_t controlAt = controlOpen_ ? fds.size() : kNotPolled;
            if (controlOpen_) fds.push_back({control_.WaitHandle(), POLLIN, 0});
            const std::size_t inputSocketAt = !interactive_ && inputSocketOurs() ? fds.size() : kNotPolled;
            if (inputSocketAt != kNotPolled) fds.push_back({input_.WaitHandle(), POLLIN, 0});
            const std::size_t inputAt = fds.size();
            if (inputOpen_ && !sending_) fds.push_back({streams_.in, POLLIN, 0});
            const std::size_t eventsAt = fds.size();
            if (streams_.events_fd >= 0) fds.push_back({streams_.events_fd, POLLIN, 0});

            if (poll(fds.data(), fds.size(), pollTimeout()) < 0) {
                if (errno == EINTR) continue;
                int code = errno;
                return fail(errorf("poll: {}", errno_text(code)));
            }
            if (eventsAt < fds.size() && fds[eventsAt].revents != 0) passEvents();
            auto ready = [&fds](std::size_t at) { return at != kNotPolled && fds[at].revents != 0; };
            if (auto copied = copyOutputs(ready); !copied) return copied;
            if (ready(controlAt)) controlOpen_ = drain(control_);
            if (ready(inputSocketAt) && !drain(input_)) inputOpen_ = false;
            if (inputAt < eventsAt && fds[inputAt].revents != 0) copyInput();
        }
        return {};
    }

    // Whether the session was ended after the grace of a SIGTERM.
    bool Terminated() const { return terminated_; }

private:
    using Clock = std::chrono::steady_clock;

    bool graceOver() {
        if (!termDeadline_ || Clock::now() < *termDeadline_) return false;
        terminated_ = true;
        return true;
    }

    // Until the grace's end, when one runs; else no limit.
    int pollTimeout() const {
        if (!termDeadline_) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*termDeadline_ - Clock::now());
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }

    bool outputOpen() const {
        for (const auto& output : outputs_)
            if (output.open) return true;
        return false;
    }

    // Until its close is handed to inputCloser_.
    bool inputSocketOurs() const { return inputOpen_ || closePending_; }

    void updateSending() {
        if (sending_) {
            auto still = input_.Sending();
            sending_ = still && *still;
            // A failed write leaves the command without further input.
            if (!still) inputOpen_ = false;
        }
        if (closePending_ && !sending_) {
            closePending_ = false;
            // The close completes only once the daemon answers it; the
            // output goes on meanwhile.
            inputCloser_ = std::jthread([this] { (void)input_.Close(); });
        }
    }

    // A failed write leaves the command without that message; the session
    // goes on.
    void passEvents() {
        if (!streams_.take_events) return;
        for (const auto& message : streams_.take_events()) {
            (void)control_.WriteText(message.ToJSON());
            // The remote command may ignore it (an interactive shell does):
            // zun itself must still end.
            if (message.kind == ExecControl::Kind::Signal && message.signal == SIGTERM && !termDeadline_) {
                termDeadline_ = Clock::now() + streams_.term_grace;
            }
        }
    }

    template <class Ready>
    Status copyOutputs(const Ready& ready) {
        for (auto& output : outputs_) {
            if (!ready(output.pollAt)) continue;
            for (int frames = 0; output.open && frames < kFramesPerRound; ++frames) {
                auto got = output.socket->TryReadInto(message_);
                if (!got) return fail(wrap(got.error(), "the session broke off: {}", got.error()));
                if (!*got) break;
                if (message_.kind == net::WebSocket::Kind::Binary) {
                    if (auto written = writeAll(output.fd, message_.data); !written) return written;
                } else if (message_.kind == net::WebSocket::Kind::Closed || message_.data.empty()) {
                    // An empty text frame ends the stream; the daemon waits for
                    // our close before it ends the operation.
                    output.open = false;
                    (void)output.socket->Close();
                }
            }
        }
        return {};
    }

    // The daemon sends nothing that matters on the control and input
    // websockets; reading them answers its pings. False once the stream has
    // ended.
    bool drain(net::WebSocket& socket) {
        for (;;) {
            auto got = socket.TryReadInto(scratch_);
            if (!got) return false;
            if (!*got) return true;
            if (scratch_.kind == net::WebSocket::Kind::Closed) return false;
        }
    }

    void copyInput() {
        char buffer[kChunk];
        ssize_t got = read(streams_.in, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (got <= 0) {
            // End of input: a separate standard input is closed for the
            // command (once the last frame is out); a terminal just stops
            // being read.
            inputOpen_ = false;
            closePending_ = !interactive_;
            return;
        }
        if (!input_.Send(std::string_view(buffer, static_cast<std::size_t>(got)))) {
            inputOpen_ = false;
            return;
        }
        sending_ = true;
    }

    const ExecStreams& streams_;
    bool interactive_;
    net::WebSocket& control_;
    net::WebSocket& input_;
    std::vector<Output> outputs_;
    net::WebSocket::Message message_;  // the output frame being copied; its buffer is reused
    net::WebSocket::Message scratch_;
    bool inputOpen_ = true;
    bool sending_ = false;
    bool closePending_ = false;
    bool controlOpen_ = true;
    std::optional<Clock::time_point> termDeadline_;
    bool terminated_ = false;
    std::jthread inputCloser_;
};

// The command's exit status from the finished operation.
Result<int> exitStatus(Client& client, const Operation& operation, const std::string& program) {
    RawRequest request;
    request.streamed = true;
    request.path = {"/1.0/operations/", operation.id, "wait"};
    auto response = client.Raw(request);
    if (!response) return fail(response.error());
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    auto outcome = DecodeExecOutcome(body);
    if (!outcome) return fail(wrap(outcome.error(), "cannot decode the daemon's answer: {}", outcome.error()));
    if (outcome->exit_code) return *outcome->exit_code;
    const std::string& failure = outcome->failure;
    if (failure == "Command not found") return fail(Error::withExitStatus("command not found: " + program, 127));
    if (failure == "Command not executable")
        return fail(Error::withExitStatus("command not executable: " + program, 126));
    return fail(Error(failure.empty() ? "the command failed" : failure));
}

Result<net::WebSocket> openStream(Client& client, const Operation& operation, const std::string& secret) {
    return client.WebSocket({"/1.0/operations/", operation.id, "websocket"}, {{"secret", secret}});
}

}  // namespace

Result<int> ExecInstance(Client& client, const std::string& name, const ExecRequest& request,
                         const ExecStreams& streams) {
    if (auto connected = client.Connect(); !connected) {
        return fail(wrap(connected.error(), "could not connect to incus: {}", connected.error()));
    }

    auto answer = client.Query("POST", {"/1.0/instances/", name, "exec"}, request.ToJSON());
    if (!answer) return fail(wrap(answer.error(), "could not execute command: {}", answer.error()));
    auto operation = DecodeOperation(answer->metadata);
    if (!operation) return fail(wrap(operation.error(), "could not execute command: {}", operation.error()));

    auto secrets = ExecStreamSecrets(*operation);
    if (!secrets) return fail(wrap(secrets.error(), "could not execute command: {}", secrets.error()));
    auto secret = [&secrets](const char* key) {
        auto found = secrets->find(key);
        return found == secrets->end() ? std::string() : found->second;
    };
    // The daemon expects the control stream first.
    auto control = openStream(client, *operation, secret("control"));
    if (!control) return fail(wrap(control.error(), "could not execute command: {}", control.error()));
    std::vector<net::WebSocket> data;
    for (const char* fd : {"0", "1", "2"}) {
        if (request.interactive && data.size() == 1) break;
        auto stream = openStream(client, *operation, secret(fd));
        if (!stream) return fail(wrap(stream.error(), "could not execute command: {}", stream.error()));
        data.push_back(std::move(*stream));
    }

    Session session(streams, request.interactive, *control, data);
    auto copied = session.Run();
    if (!copied) return fail(copied.error());
    if (session.Terminated()) {
        // Closing the control stream makes the daemon kill the command.
        (void)control->Close();
        return 128 + SIGTERM;
    }
    const std::string program = request.command.empty() ? std::string() : request.command.front();
    auto status = exitStatus(client, *operation, program);
    (void)control->Close();
    return status;
}

}  // namespace zun::incus
