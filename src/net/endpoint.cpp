// Endpoints and responses: the plain parts of net.hpp, built both into the
// program and into the network module.

#include <algorithm>
#include <cctype>

#include "net/net.hpp"

namespace zun::net {

Endpoint Endpoint::Unix(std::string path) {
    Endpoint endpoint;
    endpoint.kind = Kind::Unix;
    endpoint.socket_path = std::move(path);
    return endpoint;
}

Endpoint Endpoint::Tcp(std::string host, std::uint16_t port) {
    Endpoint endpoint;
    endpoint.kind = Kind::Tcp;
    endpoint.host = std::move(host);
    endpoint.port = port;
    return endpoint;
}

Endpoint Endpoint::Tls(std::string host, std::uint16_t port, TlsSettings tls) {
    Endpoint endpoint = Tcp(std::move(host), port);
    endpoint.kind = Kind::Tls;
    endpoint.tls = std::move(tls);
    return endpoint;
}

std::string Endpoint::HostHeader() const {
    if (kind == Kind::Unix) return "localhost";
    const bool standard = (kind == Kind::Tcp && port == 80) || (kind == Kind::Tls && port == 443);
    std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return standard ? name : name + ":" + std::to_string(port);
}

std::string Response::header(std::string_view name) const {
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (const auto& h : headers) {
        if (same(h.name, name)) return h.value;
    }
    return {};
}

}  // namespace zun::net
