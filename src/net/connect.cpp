// Opening a stream to an endpoint (unix socket, TCP, TLS with the peer
// checked) and the driver that runs asynchronous steps under limits.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <cstdio>
#include <memory>
#include <vector>

#include "net/stream.hpp"

namespace zun::net {

namespace detail {

namespace ssl = asio::ssl;

std::string hostPort(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

Driver::Driver(asio::io_context& io, const Limits& limits) : io_(io), limits_(limits) {
    if (limits.timeout.count() > 0) deadline_ = std::chrono::steady_clock::now() + limits.timeout;
}

std::optional<FailureKind> Driver::wait(bool& done, const std::function<void()>& abort) {
    constexpr auto kSlice = std::chrono::milliseconds(50);
    bool aborted = false;
    while (!done) {
        if (io_.stopped()) io_.restart();
        auto slice = std::chrono::steady_clock::duration(kSlice);
        if (deadline_ && !aborted) {
            auto left = *deadline_ - std::chrono::steady_clock::now();
            if (left < slice) slice = std::max(left, std::chrono::steady_clock::duration::zero());
        }
        io_.run_one_for(slice);
        if (done || aborted) continue;
        if (limits_.cancelled && limits_.cancelled()) {
            stopped_ = FailureKind::Cancelled;
        } else if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
            stopped_ = FailureKind::Timeout;
        } else {
            continue;
        }
        aborted = true;
        abort();
    }
    // Handlers queued behind the step (none normally) run with the next step.
    return stopped_;
}

Error stoppedError(FailureKind kind, const Limits& limits) {
    if (kind == FailureKind::Cancelled) return Error("context canceled");
    auto ms = limits.timeout.count();
    return ms % 1000 == 0 ? errorf("request timed out after {}s", ms / 1000)
                          : errorf("request timed out after {}ms", ms);
}

void teardown(boost::beast::role_type role, AnyStream& stream, error_code& ec) {
    if (TlsStream* tls = stream.tls()) {
        boost::beast::teardown(role, *tls, ec);
    } else {
        boost::beast::websocket::teardown(role, stream.socket(), ec);
    }
}

namespace {

// Certificates of a PEM file that are not CAs: the peer may present one of
// them exactly (a self-signed daemon certificate, as Incus hands out).
struct Pinned {
    std::vector<std::vector<unsigned char>> der;
};

bool isCA(X509* cert) { return X509_check_ca(cert) != 0; }

// `every`: all certificates of the file, CAs too (an exact pin).
Result<Pinned> loadPinned(const std::string& file, bool every) {
    Pinned pinned;
    std::FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) return fail(errorf("tls: open {}: {}", file, errno_text(errno)));
    while (X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr)) {
        if (every || !isCA(cert)) {
            int length = i2d_X509(cert, nullptr);
            std::vector<unsigned char> der(static_cast<std::size_t>(std::max(length, 0)));
            unsigned char* out = der.data();
            if (length > 0 && i2d_X509(cert, &out) == length) pinned.der.push_back(std::move(der));
        }
        X509_free(cert);
    }
    ERR_clear_error();
    std::fclose(in);
    if (every && pinned.der.empty()) return fail(errorf("tls: no certificate in {}", file));
    return pinned;
}

bool outOfDate(int verify_error) {
    return verify_error == X509_V_ERR_CERT_HAS_EXPIRED || verify_error == X509_V_ERR_CERT_NOT_YET_VALID;
}

bool matchesPinned(const Pinned& pinned, X509* cert) {
    if (cert == nullptr) return false;
    int length = i2d_X509(cert, nullptr);
    if (length <= 0) return false;
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_X509(cert, &out) != length) return false;
    for (const auto& candidate : pinned.der) {
        if (candidate == der) return true;
    }
    return false;
}

// The TLS context of an endpoint: peer verification always on.
Result<std::shared_ptr<ssl::context>> makeTlsContext(const Endpoint& endpoint) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         ec);
    const TlsSettings& tls = endpoint.tls;
    if (!tls.client_cert_file.empty() || !tls.client_key_file.empty()) {
        context->use_certificate_chain_file(tls.client_cert_file, ec);
        if (ec) return fail(errorf("tls: cannot load client certificate {}: {}", tls.client_cert_file, ec.message()));
        // OpenSSL's reason only: nothing of the key's content goes into the text.
        context->use_private_key_file(tls.client_key_file, ssl::context::pem, ec);
        if (ec) return fail(errorf("tls: cannot load client key {}: {}", tls.client_key_file, ec.message()));
    }
    context->set_verify_mode(ssl::verify_peer, ec);
    if (!tls.pinned_file.empty()) {
        auto loaded = loadPinned(tls.pinned_file, true);
        if (!loaded) return fail(loaded.error());
        auto pinned = std::make_shared<Pinned>(std::move(*loaded));
        // No trust anchors are loaded: the chain never verifies, so every
        // certificate comes through here and only the pinned leaf passes.
        context->set_verify_callback(
            [pinned](bool, ssl::verify_context& verify) {
                X509_STORE_CTX* store = verify.native_handle();
                if (!matchesPinned(*pinned, X509_STORE_CTX_get0_cert(store))) {
                    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
                    return false;
                }
                return !outOfDate(X509_STORE_CTX_get_error(store));
            },
            ec);
        return context;
    }
    auto pinned = std::make_shared<Pinned>();
    if (!tls.ca_file.empty()) {
        context->load_verify_file(tls.ca_file, ec);
        if (ec) return fail(errorf("tls: cannot load CA file {}: {}", tls.ca_file, ec.message()));
        auto loaded = loadPinned(tls.ca_file, false);
        if (!loaded) return fail(loaded.error());
        *pinned = std::move(*loaded);
    } else {
        context->set_default_verify_paths(ec);
        if (ec) return fail(errorf("tls: cannot load the system CA certificates: {}", ec.message()));
    }
    std::string name = tls.server_name.empty() ? endpoint.host : tls.server_name;
    context->set_verify_callback(
        [pinned, checker = ssl::host_name_verification(name)](bool preverified, ssl::verify_context& verify) mutable {
            X509_STORE_CTX* store = verify.native_handle();
            int depth = X509_STORE_CTX_get_error_depth(store);
            X509* leaf = X509_STORE_CTX_get0_cert(store);
            if (matchesPinned(*pinned, leaf)) {  // the very certificate we were given
                return !outOfDate(X509_STORE_CTX_get_error(store));
            }
            if (!preverified) return false;
            if (depth > 0) return true;
            return checker(preverified, verify);
        },
        ec);
    return context;
}

// Why the server's certificate was refused, in words a user can act on.
std::string certificateRefusal(const TlsSettings& settings, long verify) {
    if (verify == X509_V_ERR_CERT_HAS_EXPIRED) return "the server's certificate has expired";
    if (verify == X509_V_ERR_CERT_NOT_YET_VALID) return "the server's certificate is not valid yet";
    if (!settings.pinned_file.empty()) {
        return "the server's certificate is not the one in " + settings.pinned_file;
    }
    std::string reason = X509_verify_cert_error_string(verify);
    if (!settings.ca_file.empty())
        return "the server's certificate is not trusted by " + settings.ca_file + ": " + reason;
    return "the server's certificate is not trusted by the system's CAs: " + reason;
}

std::string handshakeFailure(TlsStream& tls, const TlsSettings& settings, const error_code& ec) {
    long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) return certificateRefusal(settings, verify);
    return ec.message();
}

}  // namespace

std::unique_ptr<AnyStream> makeStream(asio::io_context& io, const Endpoint& endpoint,
                                      std::shared_ptr<ssl::context>& tls_context, Error& error) {
    if (endpoint.kind != Endpoint::Kind::Tls) return std::make_unique<AnyStream>(io);
    if (!tls_context) {
        auto made = makeTlsContext(endpoint);
        if (!made) {
            error = made.error();
            return nullptr;
        }
        tls_context = std::move(*made);
    }
    auto stream = std::make_unique<AnyStream>(io, *tls_context);
    std::string name = endpoint.tls.server_name.empty() ? endpoint.host : endpoint.tls.server_name;
    // SNI for names only (an address is not sent).
    error_code ec;
    asio::ip::make_address(name, ec);
    if (ec && !SSL_set_tlsext_host_name(stream->tls()->native_handle(), name.c_str())) {
        error = errorf("tls: cannot set the server name {}", name);
        return nullptr;
    }
    return stream;
}

std::optional<Failure> connectStream(AnyStream& stream, const Endpoint& endpoint, Driver& driver) {
    auto abort = [&stream] { stream.close(); };
    auto connectFailure = [&driver](std::optional<FailureKind> stopped, Error error) {
        if (stopped) return Failure{*stopped, std::move(error), false};
        return Failure{FailureKind::Connect, std::move(error), false};
    };
    error_code ec;
    if (endpoint.kind == Endpoint::Kind::Unix) {
        asio::local::stream_protocol::endpoint local(endpoint.socket_path);
        asio::generic::stream_protocol::endpoint target(local);
        auto stopped =
            driver.run([&](auto handler) { stream.socket().async_connect(target, std::move(handler)); }, ec, abort);
        if (stopped) return connectFailure(stopped, Error("dial unix " + endpoint.socket_path + ": " + "i/o timeout"));
        if (ec) {
            return connectFailure(std::nullopt,
                                  errorf("dial unix {}: connect: {}", endpoint.socket_path, ec.message()));
        }
        return std::nullopt;
    }

    const std::string address = hostPort(endpoint.host, endpoint.port);
    asio::ip::tcp::resolver resolver(stream.socket().get_executor());
    asio::ip::tcp::resolver::results_type results;
    bool resolved = false;
    resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                           [&](error_code e, asio::ip::tcp::resolver::results_type found) {
                               ec = e;
                               results = std::move(found);
                               resolved = true;
                           });
    if (auto stopped = driver.wait(resolved, [&resolver] { resolver.cancel(); })) {
        return connectFailure(stopped, Error("dial tcp " + address + ": i/o timeout"));
    }
    if (ec) return connectFailure(std::nullopt, errorf("dial tcp: lookup {}: {}", endpoint.host, ec.message()));

    error_code last = asio::error::host_not_found;
    bool connected = false;
    for (const auto& entry : results) {
        error_code ignored;
        stream.socket().close(ignored);
        asio::generic::stream_protocol::endpoint target(entry.endpoint());
        stream.socket().open(target.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        auto stopped =
            driver.run([&](auto handler) { stream.socket().async_connect(target, std::move(handler)); }, ec, abort);
        if (stopped) return connectFailure(stopped, Error("dial tcp " + address + ": i/o timeout"));
        if (!ec) {
            connected = true;
            break;
        }
        last = ec;
    }
    if (!connected) return connectFailure(std::nullopt, errorf("dial tcp {}: connect: {}", address, last.message()));
    {
        error_code ignored;
        stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    if (TlsStream* tls = stream.tls()) {
        auto stopped = driver.run(
            [&](auto handler) { tls->async_handshake(ssl::stream_base::client, std::move(handler)); }, ec, abort);
        if (stopped) return connectFailure(stopped, Error("tls: handshake timed out"));
        if (ec) {
            std::string reason = handshakeFailure(*tls, endpoint.tls, ec);
            ERR_clear_error();
            return connectFailure(std::nullopt, errorf("tls: handshake with {}: {}", address, reason));
        }
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace zun::net
