#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/process.hpp"
#include "host/text.hpp"

extern char** environ;

namespace zun::host {
namespace {

// Owns the argv array handed to posix_spawnp.
class Argv {
public:
    Argv(const std::string& cmd, const std::vector<std::string>& args) {
        strings_.reserve(args.size() + 1);
        strings_.push_back(cmd);
        strings_.insert(strings_.end(), args.begin(), args.end());
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

Error startError(const std::string& cmd, int code) {
    if (code == ENOENT && cmd.find('/') == std::string::npos) {
        return errorf("exec: {}: executable file not found in $PATH", Quote(cmd));
    }
    return errorf("fork/exec {}: {}", cmd, errno_text(code));
}

Result<int> waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(errorf("wait: {}", errno_text(errno)));
    }
    return status;
}

// The text of a wait status: nothing for success, else "exit status N" or
// "signal: <name>".
Status exitStatus(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return fail(errorf("exit status {}", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        std::string name = ::strsignal(WTERMSIG(status));
        if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        return fail(errorf("signal: {}", name));
    }
    return fail(errorf("exit status unknown ({})", status));
}

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Starts `cmd` with `actions` (may be null) and waits for it.
Status spawnAndWait(const std::string& cmd, const std::vector<std::string>& args,
                    const posix_spawn_file_actions_t* actions) {
    Argv argv(cmd, args);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, cmd.c_str(), actions, nullptr, argv.get(), environ);
    if (rc != 0) {
        Error cause = startError(cmd, rc);
        return fail(wrap(cause, "failed to exec command {}", cause));
    }
    auto status = waitFor(pid);
    if (!status) return fail(wrap(status.error(), "failed to exec command {}", status.error()));
    if (auto done = exitStatus(*status); !done) {
        return fail(wrap(done.error(), "failed to exec command {}", done.error()));
    }
    return {};
}

}  // namespace

Status ShellCmd(const std::string& cmd, const std::vector<std::string>& args) {
    return spawnAndWait(cmd, args, nullptr);
}

Status ShellCmdOnStderr(const std::string& cmd, const std::vector<std::string>& args) {
    FileActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
    return spawnAndWait(cmd, args, actions.get());
}

namespace {

// This process's environment with `overrides` ("NAME=value") replacing or
// adding entries; the pointers stay valid while both vectors live.
std::vector<char*> environmentWith(const std::vector<std::string>& overrides) {
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view name = nameOf(*entry);
        bool replaced =
            std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) { return nameOf(o) == name; });
        if (!replaced) entries.push_back(*entry);
    }
    for (const std::string& entry : overrides) entries.push_back(const_cast<char*>(entry.c_str()));
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

TerseOutput ShellCmdTerse(const std::string& cmd, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment) {
    TerseOutput result;
    auto failWith = [&result](const Error& cause) {
        result.status = fail(wrap(cause, "err: {}", cause));
        return result;
    };

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failWith(errorf("pipe: {}", errno_text(errno)));

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDERR_FILENO);

    Argv argv(cmd, args);
    pid_t pid = 0;
    std::vector<char*> env = environmentWith(environment);
    int rc = ::posix_spawnp(&pid, cmd.c_str(), actions.get(), nullptr, argv.get(), env.data());
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return failWith(startError(cmd, rc));
    }

    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);

    auto status = waitFor(pid);
    if (!status) return failWith(status.error());
    if (auto done = exitStatus(*status); !done) return failWith(done.error());
    return result;
}

void OpenClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is `fd` itself here.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) ::close(opened);
    }
}

bool OnPath(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path == nullptr ? "" : path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace zun::host
