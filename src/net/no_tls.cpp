// The network module without TLS, opened for unix sockets and plain HTTP: a
// command that talks to the local daemon never maps libssl and libcrypto.
// The loader never hands it a TLS endpoint; this answer is for a module
// chosen by hand.

#include "net/stream.hpp"

namespace zun::net::detail {

struct TlsContext {};

std::unique_ptr<TlsLayer> makeTlsLayer(asio::io_context&, const Endpoint&, std::shared_ptr<TlsContext>&, Error& error) {
    error = Error("tls: this network module is built without TLS");
    return nullptr;
}

bool isTlsTruncation(const error_code&) { return false; }

}  // namespace zun::net::detail
