// The classes of net.hpp, forwarding to the network module opened on first
// use (see module.hpp).

#include "plugin/loader.hpp"
#include "net/module.hpp"

namespace zun::net {

namespace detail {

Result<const ModuleApi*> module(Endpoint::Kind kind) {
    static plugin::Module withTls(plugin::Spec{"network", "zun-net.so", "ZUN_NET_MODULE", ZUN_NET_MODULE_ENTRY});
    static plugin::Module plain(
        plugin::Spec{"network", "zun-net-plain.so", "ZUN_NET_PLAIN_MODULE", ZUN_NET_MODULE_ENTRY});
    // OpenSSL takes longer to map and set up than the rest of a daemon
    // command's start: only TLS endpoints pay for it.
    plugin::Module& network = kind == Endpoint::Kind::Tls ? withTls : plain;
    auto entry = network.Entry();
    if (!entry) return fail(entry.error());
    const ModuleApi* api = reinterpret_cast<ModuleEntry>(*entry)();
    if (api == nullptr || api->version != kModuleApiVersion) {
        return fail(errorf("cannot load the network plugin {}: it is not a matching zun network module",
                           plugin::Path(network.spec())));
    }
    return api;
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
        auto api = detail::module(impl_->endpoint.kind);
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
    auto api = detail::module(endpoint.kind);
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
