#include "image/build.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <deque>
#include <fstream>
#include <thread>
#include <utility>

#include "host/fd.hpp"
#include "incus/exec.hpp"
#include "incus/images.hpp"
#include "incus/instance.hpp"
#include "incus/server.hpp"

namespace zun::image {

namespace {

// The public Incus image server, the default source of the bases.
constexpr const char* kPublicImageServer = "https://images.linuxcontainers.org";
constexpr auto kAddressWait = std::chrono::minutes(3);
constexpr auto kStopWait = std::chrono::minutes(2);
constexpr const char* kScriptPath = "/root/zun-recipe.sh";

using host::Fd;

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string nowText() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// One build's state: what exists so far, so that a failure undoes it.
class Builder {
public:
    Builder(incus::Client& client, const BuildPlan& plan, const BuildEvents& events, Cancel& cancel, int log)
        : client_(client), plan_(plan), events_(events), cancel_(cancel), log_(log), name_(BuilderName(plan.target)) {}

    Result<BuildOutcome> run(const std::string& previous);

private:
    template <class F>
    Status step(std::string_view name, F&& body) {
        if (cancel_.requested()) return fail(ErrInterrupted);
        writeAll(log_, fmt::format("\n=== {} ({})\n", name, nowText()));
        if (events_.begin) events_.begin(name);
        auto started = std::chrono::steady_clock::now();
        Status result = body();
        if (!result) {
            if (cancel_.requested()) return fail(ErrInterrupted);
            writeAll(log_, fmt::format("=== {} failed: {}\n", name, result.error().message()));
            return fail(wrap(result.error(), "{}: {}", name, result.error()));
        }
        if (events_.done) events_.done(name, std::chrono::steady_clock::now() - started);
        return {};
    }

    Status launch();
    Status provision();
    Status stop();
    Status publish();
    Status deleteBuilder();

    incus::Client& client_;
    const BuildPlan& plan_;
    const BuildEvents& events_;
    Cancel& cancel_;
    int log_;
    std::string name_;
    std::string baseImage_;  // the base's fingerprint, as the builder records it
    std::string published_;
};

Status Builder::launch() {
    nlohmann::ordered_json source = {{"type", "image"}, {"alias", plan_.base.alias}};
    if (!plan_.base.server.empty()) {
        source["mode"] = "pull";
        source["server"] = plan_.base.server;
        source["protocol"] = "simplestreams";
    }
    nlohmann::ordered_json body = {
        {"name", name_},
        {"source", source},
        {"config", {{"user.zun.builder", plan_.target}}},
        {"start", true},
    };
    if (auto created = client_.DoRequest("POST", {"/1.0/instances"}, body); !created) return fail(created.error());
    incus::Instance instance{.Name = name_, .State = "", .IP4 = ""};
    auto waited = instance.WaitForInstance(client_, "Running", true, kAddressWait);
    if (!waited) {
        return fail(wrap(waited.error(), "the builder got no IPv4 address: {}", waited.error()));
    }
    auto record = client_.GET({"/1.0/instances/", name_});
    if (record && record->type != "error" && record->metadata.is_object()) {
        const auto& config = record->metadata["config"];
        if (config.is_object() && config.contains("volatile.base_image") && config["volatile.base_image"].is_string())
            baseImage_ = config["volatile.base_image"].get<std::string>();
    }
    return {};
}

Status Builder::provision() {
    incus::Instance instance{.Name = name_, .State = "", .IP4 = ""};
    if (auto pushed = instance.PushFile(client_, kScriptPath, plan_.recipe.script, 0, 0, 0700); !pushed) {
        return fail(wrap(pushed.error(), "cannot copy the recipe into the builder: {}", pushed.error()));
    }
    incus::ExecRequest request;
    request.command = {"/bin/sh", kScriptPath};
    request.interactive = false;
    request.environment = {{"HOME", "/root"}, {"ZUN_APT_PROXY", plan_.aptProxy}, {"ZUN_PGDG_URL", plan_.pgdgUrl}};
    for (const auto& entry : plan_.recipe.environment) {
        auto equals = entry.find('=');
        if (equals != std::string::npos) request.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errno_text(errno)));
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);
    Fd nullIn(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::thread copier([this, fd = readEnd.get()] {
        char buffer[16384];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            writeAll(log_, chunk);
            if (events_.output) events_.output(chunk);
        }
    });
    incus::ExecStreams streams;
    streams.in = nullIn.get();
    streams.out = writeEnd.get();
    streams.err = writeEnd.get();
    streams.events_fd = cancel_.fd();
    streams.take_events = [this] {
        std::vector<incus::ExecControl> messages;
        if (cancel_.requested()) messages.push_back({incus::ExecControl::Kind::Signal, SIGKILL, 0, 0});
        return messages;
    };
    if (cancel_.requested()) streams.events_fd = -1;
    auto status = incus::ExecInstance(client_, name_, request, streams);
    writeEnd.reset();
    copier.join();
    if (!status) return fail(status.error());
    if (*status != 0) return fail(errorf("the recipe ended with exit status {}", *status));
    return {};
}

Status Builder::stop() {
    incus::Instance instance{.Name = name_, .State = "", .IP4 = ""};
    return instance.SetState(client_, "stop", kStopWait);
}

Status Builder::publish() {
    std::map<std::string, std::string> properties = {
        {"description", fmt::format("zun {} image, built from {}", plan_.recipe.alias, plan_.base.text)},
        {kPropRecipe, plan_.hash},
        {kPropBase, plan_.base.text},
        {kPropBaseImage, baseImage_},
        {kPropBuilder, name_},
        {kPropBuilt, nowText()},
    };
    auto fingerprint = incus::PublishInstance(client_, name_, properties);
    if (!fingerprint) return fail(fingerprint.error());
    published_ = *fingerprint;
    return {};
}

// Stops (forced) and deletes the builder when it exists.
Status removeInstance(incus::Client& client, const std::string& name) {
    auto existing = client.GET({"/1.0/instances/", name});
    if (!existing) return fail(existing.error());
    if (existing->type == "error") return {};
    nlohmann::ordered_json stop = {{"action", "stop"}, {"timeout", -1}, {"force", true}};
    // Already stopped is an answer, not a failure here.
    (void)client.DoRequest("PUT", {"/1.0/instances/", name, "state"}, stop);
    if (auto deleted = client.DoRequest("DELETE", {"/1.0/instances/", name}); !deleted) return fail(deleted.error());
    return {};
}

Status deleteImage(incus::Client& client, const std::string& fingerprint) {
    auto deletion = incus::DeleteImage(client, fingerprint);
    if (!deletion) return fail(deletion.error());
    if (*deletion) {
        if (auto done = client.Wait(**deletion); !done) return fail(done.error());
    }
    return {};
}

Status Builder::deleteBuilder() { return removeInstance(client_, name_); }

// Deletes the image the alias named before, unless another alias still
// names it.
Status removePrevious(incus::Client& client, const std::string& previous) {
    auto images = incus::ListImages(client);
    if (!images) return fail(images.error());
    for (const auto& image : *images) {
        if (image.fingerprint == previous && image.aliases.empty()) return deleteImage(client, previous);
    }
    return {};
}

Result<BuildOutcome> Builder::run(const std::string& previous) {
    auto undo = [this] {
        (void)removeInstance(client_, name_);
        if (!published_.empty()) (void)deleteImage(client_, published_);
    };
    // The alias moves as the last change of the build: until then a failure
    // (or Ctrl-C) undoes everything and the old image stays as it was.
    using StepBody = Status (Builder::*)();
    const std::pair<std::string_view, StepBody> steps[] = {
        {"launch", &Builder::launch},
        {"provision", &Builder::provision},
        {"stop", &Builder::stop},
        {"publish", &Builder::publish},
    };
    for (const auto& [name, body] : steps) {
        if (auto done = step(name, [this, body = body] { return (this->*body)(); }); !done) {
            undo();
            return fail(done.error());
        }
    }
    auto moved = step("alias", [this]() -> Status { return incus::PointAlias(client_, plan_.target, published_); });
    if (!moved) {
        undo();
        return fail(moved.error());
    }
    BuildOutcome outcome{.built = true, .fingerprint = published_, .previous = previous};
    published_.clear();
    // The new image is in place; what follows only tidies up, and what a
    // failure here leaves the next build removes.
    auto tidied = step("clean up", [this, &outcome]() -> Status {
        if (auto removed = deleteBuilder(); !removed) return removed;
        if (outcome.previous.empty() || outcome.previous == outcome.fingerprint) return {};
        return removePrevious(client_, outcome.previous);
    });
    if (!tidied && events_.note) events_.note(tidied.error().message());
    return outcome;
}

}  // namespace

bool Cancel::requested() {
    if (seen_) return true;
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0) {
        seen_ = true;
        // Drained, so that a session polling the descriptor is not woken
        // again for the same request.
        char buffer[64];
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
    }
    return seen_;
}

Result<BaseRef> ParseBase(std::string_view text) {
    BaseRef base;
    base.text = std::string(text);
    auto colon = text.find(':');
    std::string_view remote = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
    base.alias = std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
    if (base.alias.empty()) return fail(errorf("--from {}: no image alias after the remote", text));
    if (remote.empty() || remote == "local") return base;
    if (remote == "images") {
        base.remote = "images";
        base.server = kPublicImageServer;
        return base;
    }
    return fail(errorf("unknown remote \"{}\" in --from {} (known: images, local)", remote, text));
}

std::string BuilderName(std::string_view alias) {
    std::string name = "zun-build-";
    for (char c : alias) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
    return name.substr(0, 63);
}

Status CheckProxy(const std::string& url) {
    std::string_view rest = url;
    if (!rest.starts_with("http://")) return fail(errorf("invalid apt proxy URL {}: it must start with http://", url));
    rest.remove_prefix(7);
    rest = rest.substr(0, rest.find('/'));
    std::string host(rest);
    std::string port = "80";
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return fail(errorf("invalid apt proxy URL {}", url));
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty() || port.empty()) return fail(errorf("invalid apt proxy URL {}", url));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return fail(errorf("apt proxy {} is unreachable: {}", url, ::gai_strerror(rc)));
    }
    std::string reason = "no address";
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Fd sock(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (sock.get() < 0) continue;
        int rc = ::connect(sock.get(), address->ai_addr, address->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{sock.get(), POLLOUT, 0};
            rc = ::poll(&p, 1, 5000);
            if (rc == 0) {
                reason = "no answer within 5 seconds";
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) {
                ::freeaddrinfo(found);
                return {};
            }
            reason = errno_text(error);
            continue;
        }
        if (rc == 0) {
            ::freeaddrinfo(found);
            return {};
        }
        reason = errno_text(errno);
    }
    ::freeaddrinfo(found);
    return fail(errorf("apt proxy {} is unreachable: {}", url, reason));
}

Result<int> RemoveLeftovers(incus::Client& client, std::string_view alias) {
    std::string builder = BuilderName(alias);
    int removed = 0;
    auto existing = client.GET({"/1.0/instances/", builder});
    if (!existing) return fail(existing.error());
    if (existing->type != "error") {
        if (auto gone = removeInstance(client, builder); !gone) return fail(gone.error());
        ++removed;
    }
    auto images = incus::ListImages(client);
    if (!images) return fail(images.error());
    for (const auto& image : *images) {
        auto owner = image.properties.find(kPropBuilder);
        if (!image.aliases.empty() || owner == image.properties.end() || owner->second != builder) continue;
        if (auto gone = deleteImage(client, image.fingerprint); !gone) return fail(gone.error());
        ++removed;
    }
    return removed;
}

Result<BuildOutcome> Build(incus::Client& client, const BuildPlan& plan, const BuildEvents& events, Cancel& cancel) {
    auto leftovers = RemoveLeftovers(client, plan.target);
    if (!leftovers)
        return fail(wrap(leftovers.error(), "cannot remove what an earlier build left: {}", leftovers.error()));
    if (*leftovers > 0 && events.note)
        events.note(fmt::format("removed {} thing(s) an interrupted build of {} left", *leftovers, plan.target));

    std::string previous;
    std::string baseImage;
    if (plan.base.server.empty()) {
        auto target = incus::GetImageAliasTarget(client, plan.base.alias);
        if (!target) return fail(errorf("base image \"{}\" not found on the daemon (--from)", plan.base.alias));
        baseImage = *target;
    }
    auto images = incus::ListImages(client);
    if (!images) return fail(images.error());
    for (const auto& image : *images) {
        if (std::ranges::find(image.aliases, plan.target) == image.aliases.end()) continue;
        previous = image.fingerprint;
        auto property = [&image](const char* key) {
            auto found = image.properties.find(key);
            return found == image.properties.end() ? std::string() : found->second;
        };
        bool sameBase =
            property(kPropBase) == plan.base.text && (baseImage.empty() || property(kPropBaseImage) == baseImage);
        if (!plan.force && property(kPropRecipe) == plan.hash && sameBase) {
            return BuildOutcome{.built = false, .fingerprint = previous, .previous = previous};
        }
    }
    if (!plan.aptProxy.empty()) {
        if (auto reachable = CheckProxy(plan.aptProxy); !reachable) return fail(reachable.error());
    }

    std::error_code ignored;
    std::filesystem::create_directories(plan.log.parent_path(), ignored);
    Fd log(::open(plan.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (log.get() < 0) return fail(errorf("cannot write the build log {}: {}", plan.log.string(), errno_text(errno)));
    writeAll(log.get(),
             fmt::format("zun image build {} from {} (recipe {})\n", plan.target, plan.base.text, plan.hash));
    Builder builder(client, plan, events, cancel, log.get());
    return builder.run(previous);
}

Result<AliasLock> AliasLock::Take(const std::filesystem::path& path, std::string_view alias) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errorf("cannot open the lock {}: {}", path.string(), errno_text(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return fail(errorf("a build of {} is already running", alias));
        return fail(errorf("cannot lock {}: {}", path.string(), errno_text(error)));
    }
    return AliasLock(fd);
}

AliasLock::AliasLock(AliasLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AliasLock::~AliasLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LogTail(const std::filesystem::path& path, std::size_t lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::deque<std::string> kept;
    std::string line;
    while (std::getline(in, line)) {
        kept.push_back(std::move(line));
        if (kept.size() > lines) kept.pop_front();
    }
    std::string text;
    for (const auto& entry : kept) text += entry + "\n";
    return text;
}

}  // namespace zun::image
