#include "cli/shell.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <unistd.h>

#include "ui/session.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

// An unsigned decimal number below 2^32.
Result<std::uint32_t> parseID(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (code == std::errc::result_out_of_range) return fail(errorf("value out of range"));
    if (code != std::errc() || end != text.data() + text.size() || text.empty()) return fail(errorf("invalid syntax"));
    if (value > std::numeric_limits<std::uint32_t>::max()) return fail(errorf("value out of range"));
    return static_cast<std::uint32_t>(value);
}

incus::ExecControl toControl(const ui::SessionEvent& event) {
    if (event.kind == ui::SessionEvent::Kind::Resize)
        return {incus::ExecControl::Kind::Resize, 0, event.size.width, event.size.height};
    return {incus::ExecControl::Kind::Signal, event.signal, 0, 0};
}

Result<incus::ExecRequest> buildRequest(const incus::UnixUser& user, const incus::Shell& shell) {
    auto uid = parseID(user.Uid);
    if (!uid) return fail(wrap(uid.error(), "invalid UID {}: {}", user.Uid, uid.error()));
    auto gid = parseID(user.Gid);
    if (!gid) return fail(wrap(gid.error(), "invalid GID {}: {}", user.Gid, gid.error()));
    incus::ExecRequest request;
    request.command = shell.Args;
    request.environment = incus::BuildEnvironment(user.Home, incus::HostEnvironment(), shell.Env);
    request.user = *uid;
    request.group = *gid;
    request.cwd = shell.Cwd;
    return request;
}

}  // namespace

Status ShellCmd(incus::Client& client, const incus::Instance& instance, const incus::Shell& shell, SessionMode mode) {
    auto user = instance.GetUser(client, shell.Username);
    if (!user) {
        ui::Error.Printfln("could not get user {}: {}", shell.Username, user.error());
        return fail(user.error());
    }
    auto request = buildRequest(*user, shell);
    if (!request) return fail(request.error());

    const bool terminal = mode == SessionMode::Terminal;
    request->interactive = terminal;
    if (terminal) {
        if (!isatty(STDIN_FILENO)) return fail(errorf("stdin is not a terminal"));
        auto size = ui::GetTerminalSize(STDIN_FILENO).value_or(ui::TerminalSize{80, 24});
        request->width = size.width;
        request->height = size.height;
    }

    auto session = ui::SessionTerminal::Open({.fd = STDIN_FILENO, .raw = terminal});
    if (!session) return fail(session.error());
    incus::ExecStreams streams;
    streams.events_fd = (*session)->EventFd();
    streams.take_events = [&session] {
        std::vector<incus::ExecControl> messages;
        for (const auto& event : (*session)->TakeEvents()) messages.push_back(toControl(event));
        return messages;
    };
    auto status = incus::ExecInstance(client, instance.Name, *request, streams);
    if (!status) return fail(status.error());
    if (*status != 0) return fail(Error::withExitStatus("", *status));
    return {};
}

}  // namespace zun::cli
