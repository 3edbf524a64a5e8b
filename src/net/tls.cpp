// TLS for the network module, on OpenSSL: the context of an endpoint (the
// peer always checked: a pinned certificate, a CA file or the system's CAs
// with the host name) and the layer that AnyStream drives. The module built
// without TLS has no_tls.cpp in place of this file.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Asio's SSL support is compiled here, once (the module is built with
// BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/stream.hpp"

namespace zun::net::detail {

namespace ssl = asio::ssl;

struct TlsContext {
    std::shared_ptr<ssl::context> ssl;
};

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
Result<std::shared_ptr<ssl::context>> makeSslContext(const Endpoint& endpoint) {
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

// TLS on OpenSSL through Asio's stream.
class OpenSslLayer final : public TlsLayer {
public:
    OpenSslLayer(asio::io_context& io, std::shared_ptr<ssl::context> context, const TlsSettings& settings)
        : context_(std::move(context)), stream_(io, *context_), settings_(settings) {}

    SSL* native() { return stream_.native_handle(); }

    Socket& socket() override { return stream_.next_layer(); }
    void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
        stream_.async_read_some(buffer, onStream(std::move(handler)));
    }
    void asyncWriteSome(asio::const_buffer buffer, IoHandler handler) override {
        stream_.async_write_some(buffer, onStream(std::move(handler)));
    }
    void asyncHandshake(Handler handler) override {
        stream_.async_handshake(ssl::stream_base::client, onStream(std::move(handler)));
    }
    std::string handshakeFailure(const error_code& ec) override {
        long verify = SSL_get_verify_result(stream_.native_handle());
        std::string reason = verify != X509_V_OK ? certificateRefusal(settings_, verify) : ec.message();
        ERR_clear_error();
        return reason;
    }
    void teardown(boost::beast::role_type role, error_code& ec) override { boost::beast::teardown(role, stream_, ec); }
    void asyncTeardown(boost::beast::role_type role, Handler handler) override {
        boost::beast::async_teardown(role, stream_, onStream(std::move(handler)));
    }

private:
    // A type-erased handler's own executor cannot be asked to never block,
    // which Beast's teardown needs; every handler of this layer runs on the
    // stream's executor anyway.
    template <class Callback>
    asio::executor_binder<Callback, asio::any_io_executor> onStream(Callback handler) {
        return asio::bind_executor(stream_.get_executor(), std::move(handler));
    }

    std::shared_ptr<ssl::context> context_;  // outlives the stream made on it
    ssl::stream<Socket> stream_;
    TlsSettings settings_;
};

}  // namespace

std::unique_ptr<TlsLayer> makeTlsLayer(asio::io_context& io, const Endpoint& endpoint,
                                       std::shared_ptr<TlsContext>& context, Error& error) {
    if (!context) {
        auto made = makeSslContext(endpoint);
        if (!made) {
            error = made.error();
            return nullptr;
        }
        context = std::make_shared<TlsContext>(TlsContext{std::move(*made)});
    }
    auto layer = std::make_unique<OpenSslLayer>(io, context->ssl, endpoint.tls);
    std::string name = endpoint.tls.server_name.empty() ? endpoint.host : endpoint.tls.server_name;
    // SNI for names only (an address is not sent).
    error_code ec;
    asio::ip::make_address(name, ec);
    if (ec && !SSL_set_tlsext_host_name(layer->native(), name.c_str())) {
        error = errorf("tls: cannot set the server name {}", name);
        return nullptr;
    }
    return layer;
}

bool isTlsTruncation(const error_code& ec) { return ec == ssl::error::stream_truncated; }

}  // namespace zun::net::detail
