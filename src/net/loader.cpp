// The classes of net.hpp, forwarding to the network module opened on first
// use (see module.hpp).

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "net/module.hpp"

namespace zun::net {

namespace detail {

namespace {

std::string executableDir() {
    std::string path(4096, '\0');
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return {};
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/'));
}

// Where the module may be: $ZUN_NET_MODULE, beside the program, the
// installed library directory, then the build tree.
std::vector<std::string> candidates() {
    std::vector<std::string> paths;
    if (const char* forced = std::getenv("ZUN_NET_MODULE"); forced != nullptr && *forced != '\0') {
        paths.emplace_back(forced);
        return paths;
    }
    const std::string dir = executableDir();
    if (!dir.empty()) {
        paths.push_back(dir + "/zun-net.so");
        paths.push_back(dir + "/../" ZUN_NET_MODULE_LIBDIR "/zun/zun-net.so");
    }
    paths.emplace_back(ZUN_NET_MODULE_BUILD_PATH);
    return paths;
}

Result<const ModuleApi*> open() {
    std::string reasons;
    for (const auto& path : candidates()) {
        if (::access(path.c_str(), R_OK) != 0) continue;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            return fail(errorf("cannot load the network module: {}", why != nullptr ? why : path));
        }
        auto entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, ZUN_NET_MODULE_ENTRY));
        const ModuleApi* api = entry != nullptr ? entry() : nullptr;
        if (api == nullptr || api->version != kModuleApiVersion) {
            return fail(errorf("cannot load the network module: {} is not a matching zun network module", path));
        }
        return api;  // never closed: its threads and objects live as long as the program
    }
    return fail(Error("cannot load the network module: zun-net.so not found beside the program"));
}

}  // namespace

Result<const ModuleApi*> module() {
    static const Result<const ModuleApi*> loaded = open();
    return loaded;
}

}  // namespace detail

namespace {

Failure moduleFailure(const Error& error) { return Failure{FailureKind::Connect, error, false}; }

}  // namespace

// --- Connection

struct Connection::Impl {
    explicit Impl(Endpoint e) : endpoint(std::move(e)) {}
    ~Impl() {
        if (state != nullptr) api->connection_delete(state);
    }
    Endpoint endpoint;
    const detail::ModuleApi* api = nullptr;
    detail::ConnectionState* state = nullptr;  // made on the first exchange
};

Connection::Connection(Endpoint endpoint) : impl_(std::make_unique<Impl>(std::move(endpoint))) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

const Endpoint& Connection::endpoint() const { return impl_->endpoint; }

NetResult<Response> Connection::Send(const Request& request, const Limits& limits) {
    if (impl_->state == nullptr) {
        auto api = detail::module();
        if (!api) return std::unexpected(moduleFailure(api.error()));
        impl_->api = *api;
        impl_->state = impl_->api->connection_new(impl_->endpoint);
    }
    return impl_->api->connection_send(*impl_->state, request, limits);
}

void Connection::Close() {
    if (impl_->state != nullptr) impl_->api->connection_close(*impl_->state);
}

std::size_t Connection::ConnectCount() const {
    return impl_->state != nullptr ? impl_->api->connection_count(*impl_->state) : 0;
}

// --- WebSocket

struct WebSocket::Impl {
    const detail::ModuleApi* api = nullptr;
    std::shared_ptr<detail::WebSocketState> state;
};

NetResult<WebSocket> WebSocket::Connect(const Endpoint& endpoint, const std::string& target) {
    return Connect(endpoint, target, Options{});
}

NetResult<WebSocket> WebSocket::Connect(const Endpoint& endpoint, const std::string& target, const Options& options) {
    auto api = detail::module();
    if (!api) return std::unexpected(moduleFailure(api.error()));
    auto state = (*api)->websocket_connect(endpoint, target, options);
    if (!state) return std::unexpected(std::move(state.error()));
    WebSocket socket;
    socket.impl_ = std::make_shared<Impl>(Impl{*api, std::move(*state)});
    return socket;
}

WebSocket::WebSocket() = default;
WebSocket::~WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;

Result<std::optional<WebSocket::Message>> WebSocket::Read(std::optional<std::chrono::milliseconds> timeout) {
    if (!impl_) return fail(Error("websocket is not connected"));
    return impl_->api->websocket_read(*impl_->state, timeout);
}

Result<std::optional<WebSocket::Message>> WebSocket::TryRead() { return Read(std::chrono::milliseconds(0)); }

Result<bool> WebSocket::TryReadInto(Message& message) {
    if (!impl_) return fail(Error("websocket is not connected"));
    return impl_->api->websocket_try_read_into(*impl_->state, message);
}

int WebSocket::WaitHandle() const { return impl_ ? impl_->api->websocket_handle(*impl_->state) : -1; }

Status WebSocket::Write(std::string_view data, Kind kind) {
    if (!impl_) return fail(Error("websocket is not connected"));
    return impl_->api->websocket_write(*impl_->state, data, kind);
}

Status WebSocket::Send(std::string_view data, Kind kind) {
    if (!impl_) return fail(Error("websocket is not connected"));
    return impl_->api->websocket_send(*impl_->state, data, kind);
}

Result<bool> WebSocket::Sending() {
    if (!impl_) return fail(Error("websocket is not connected"));
    return impl_->api->websocket_sending(*impl_->state);
}

Status WebSocket::Ping(std::string_view payload) {
    if (!impl_) return fail(Error("websocket is not connected"));
    return impl_->api->websocket_ping(*impl_->state, payload);
}

Status WebSocket::Close(int code, std::string_view reason) {
    if (!impl_) return {};
    return impl_->api->websocket_close(*impl_->state, code, reason);
}

bool WebSocket::IsOpen() const { return impl_ && impl_->api->websocket_open(*impl_->state); }

}  // namespace zun::net
