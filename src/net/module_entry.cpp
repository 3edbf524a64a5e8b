// The network module's entry point: the table of its functions.

#include "net/module.hpp"

namespace zun::net::detail {

ConnectionState* connectionNew(const Endpoint& endpoint);
void connectionDelete(ConnectionState* state);
NetResult<Response> connectionSend(ConnectionState& state, const Request& request, const Limits& limits);
void connectionClose(ConnectionState& state);
std::size_t connectionCount(const ConnectionState& state);

NetResult<std::shared_ptr<WebSocketState>> websocketConnect(const Endpoint& endpoint, const std::string& target,
                                                            const WebSocket::Options& options);
Result<std::optional<WebSocket::Message>> websocketRead(WebSocketState& state,
                                                        std::optional<std::chrono::milliseconds> timeout);
Result<bool> websocketTryReadInto(WebSocketState& state, WebSocket::Message& message);
int websocketHandle(const WebSocketState& state);
Status websocketWrite(WebSocketState& state, std::string_view data, WebSocket::Kind kind);
Status websocketSend(WebSocketState& state, std::string_view data, WebSocket::Kind kind);
Result<bool> websocketSending(WebSocketState& state);
Status websocketPing(WebSocketState& state, std::string_view payload);
Status websocketClose(WebSocketState& state, int code, std::string_view reason);
bool websocketOpen(const WebSocketState& state);

}  // namespace zun::net::detail

extern "C" __attribute__((visibility("default"))) const zun::net::detail::ModuleApi* zun_net_module_api() {
    using namespace zun::net::detail;
    static const ModuleApi api{
        kModuleApiVersion, connectionNew, connectionDelete,     connectionSend,  connectionClose, connectionCount,
        websocketConnect,  websocketRead, websocketTryReadInto, websocketHandle, websocketWrite,  websocketSend,
        websocketSending,  websocketPing, websocketClose,       websocketOpen,
    };
    return &api;
}
