#pragma once

// The network stack proper (Beast, Asio, and OpenSSL in the TLS build) is
// built as a module that is opened on the first connection, so commands that
// never touch the network start without it. This is the table of entry
// points it hands out; the classes of net.hpp forward to it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/net.hpp"

namespace zun::net::detail {

struct ConnectionState;  // one kept HTTP connection
struct WebSocketState;   // one websocket, driven by its callers

struct ModuleApi {
    int version;
    ConnectionState* (*connection_new)(const Endpoint& endpoint);
    void (*connection_delete)(ConnectionState* state);
    NetResult<Response> (*connection_send)(ConnectionState& state, const Request& request, const Limits& limits);
    void (*connection_close)(ConnectionState& state);
    std::size_t (*connection_count)(const ConnectionState& state);

    NetResult<std::shared_ptr<WebSocketState>> (*websocket_connect)(const Endpoint& endpoint, const std::string& target,
                                                                    const WebSocket::Options& options);
    Result<std::optional<WebSocket::Message>> (*websocket_read)(WebSocketState& state,
                                                                std::optional<std::chrono::milliseconds> timeout);
    Result<bool> (*websocket_try_read_into)(WebSocketState& state, WebSocket::Message& message);
    int (*websocket_handle)(const WebSocketState& state);
    Status (*websocket_write)(WebSocketState& state, std::string_view data, WebSocket::Kind kind);
    Status (*websocket_send)(WebSocketState& state, std::string_view data, WebSocket::Kind kind);
    Result<bool> (*websocket_sending)(WebSocketState& state);
    Status (*websocket_ping)(WebSocketState& state, std::string_view payload);
    Status (*websocket_close)(WebSocketState& state, int code, std::string_view reason);
    bool (*websocket_open)(const WebSocketState& state);
};

inline constexpr int kModuleApiVersion = 2;

// The module's one exported function.
#define ZUN_NET_MODULE_ENTRY "zun_net_module_api"
using ModuleEntry = const ModuleApi* (*)();

// The entry points of the module for endpoints of `kind` (TLS or not),
// opened on first use; the error says why it could not be opened.
Result<const ModuleApi*> module(Endpoint::Kind kind);

}  // namespace zun::net::detail
