// zun_net against servers inside the test: unix socket and TCP loopback,
// TLS with certificates made here by the openssl program, kept connections,
// peers closing in between, streamed uploads, the body cap, limits, and
// websockets (text and binary frames, pings, close, waiting with poll).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/net.hpp"
#include "test_http_server.hpp"

namespace zun::net {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::HttpRequest;
using testing::Peer;
using testing::Server;

// Answers every request on a connection with its own method, target and body
// length, keeping the connection; stops when the client closes it.
void echoLoop(Peer& peer) {
    for (;;) {
        HttpRequest request;
        if (!testing::readRequest(peer, request)) return;
        // The tests compare this text exactly: a POST of 100000 bytes to /jsonrpc/ gives "POST
        // /jsonrpc/ 100000", with " chunked" added when the body came without a length. The Host
        // header goes back separately in X-Host.
        std::string body = request.method + " " + request.target + " " + std::to_string(request.body.size()) +
                           (request.chunked ? " chunked" : "");
        if (!peer.write(testing::httpReply(200, body, {"X-Host: " + request.header("host")}))) return;
    }
}

// Sets the target alone and leaves the rest at its defaults, which send a GET without a body.
// Tests wanting another method or a body change the returned request.
Request get(std::string target) {
    Request request;
    request.target = std::move(target);
    return request;
}

// Owns a fresh directory for certificates. Tests declare it before the servers and connections
// that use its files, so it is destroyed after them.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/net-test-certs-XXXXXX";
        path_ = ::mkdtemp(dir);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(NetHttp, UnixSocketKeepsOneConnectionForManyRequests) {
    auto server = Server::Unix(echoLoop);
    Connection connection(Endpoint::Unix(server->socketPath()));
    for (int i = 0; i < 3; ++i) {
        auto response = connection.Send(get("/1.0/instances?n=" + std::to_string(i)));
        ASSERT_TRUE(response) << response.error().error.message();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "GET /1.0/instances?n=" + std::to_string(i) + " 0");
        // A unix socket has no host name of its own, so the client sends "localhost" as Host.
        EXPECT_EQ(response->header("x-host"), "localhost");
    }
    // Counted at both ends: the client dialled once and the server accepted once for the three
    // requests.
    EXPECT_EQ(connection.ConnectCount(), 1u);
    EXPECT_EQ(server->connections(), 1);
}

TEST(NetHttp, PeerClosingBetweenRequestsOpensANewConnection) {
    // One answer per connection, then the server closes it without saying so.
    auto server = Server::Unix([](Peer& peer) {
        HttpRequest request;
        if (testing::readRequest(peer, request)) peer.write(testing::httpReply(200, request.target));
    });
    Connection connection(Endpoint::Unix(server->socketPath()));
    for (int i = 0; i < 3; ++i) {
        Request request = get("/r" + std::to_string(i));
        // A request with a body is the harder case: the body must go out again in full on the new
        // connection, with no error reaching the caller.
        request.method = "PUT";
        request.body = "payload";
        auto response = connection.Send(request);
        ASSERT_TRUE(response) << response.error().error.message();
        EXPECT_EQ(response->body, "/r" + std::to_string(i));
        // Gives the server's close time to arrive, so the next Send meets a connection that has
        // already ended.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(server->connections(), 3);
}

TEST(NetHttp, TcpLoopbackWithBodyAndHostHeader) {
    auto server = Server::Tcp(echoLoop);
    Connection connection(Endpoint::Tcp("127.0.0.1", static_cast<std::uint16_t>(server->port())));
    Request request = get("/jsonrpc/");
    request.method = "POST";
    // Large enough that the server is likely to need several reads to collect it; the echoed count
    // shows that no byte was lost.
    request.body = std::string(100000, 'x');
    request.headers = {{"Content-Type", "application/json"}};
    auto response = connection.Send(request);
    ASSERT_TRUE(response) << response.error().error.message();
    EXPECT_EQ(response->body, "POST /jsonrpc/ 100000");
    // For TCP the Host header carries the port. The name is asked for as "X-Host" here and as
    // "x-host" in the unix socket test, so header lookup must ignore case.
    EXPECT_EQ(response->header("X-Host"), "127.0.0.1:" + std::to_string(server->port()));
}

TEST(NetHttp, MissingSocketAndRefusedPortAreConnectFailures) {
    Connection missing(Endpoint::Unix("/nonexistent-dir/unix.socket"));
    auto response = missing.Send(get("/"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, FailureKind::Connect);
    // The whole text is compared, so the wording, the path and the system's reason are all part of
    // what callers may rely on.
    EXPECT_EQ(response.error().error.message(),
              "dial unix /nonexistent-dir/unix.socket: connect: No such file or directory");

    // The server lives just long enough to obtain a port number. Once the inner scope ends nothing
    // listens there, and a connection attempt is refused at once.
    int port = 0;
    {
        auto closed = Server::Tcp(echoLoop);
        port = closed->port();
    }
    Connection refused(Endpoint::Tcp("127.0.0.1", static_cast<std::uint16_t>(port)));
    response = refused.Send(get("/"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, FailureKind::Connect);
    EXPECT_EQ(response.error().error.message(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

// The parameter says whether the request states its body size. With true the upload carries a
// length; with false it has to be chunked, because the end is known only when the descriptor runs
// out.
class NetUpload : public ::testing::TestWithParam<bool> {};

TEST_P(NetUpload, StreamsTheDescriptorWithProgress) {
    const bool known_size = GetParam();
    // The server's thread writes received and chunked before it replies, and the test reads them
    // after Send has returned that reply. Setting them after the reply would be a race.
    std::string received;
    bool chunked = false;
    auto server = Server::Unix([&](Peer& peer) {
        HttpRequest request;
        if (!testing::readRequest(peer, request)) return;
        received = request.body;
        chunked = request.chunked;
        peer.write(testing::httpReply(202, "ok"));
    });
    std::string content;
    // Consecutive numbers, "0,1,2,", up to at least 5,000,000 bytes. A lost, repeated or swapped
    // block changes the content, which a run of one letter would not show.
    for (int i = 0; content.size() < 5'000'000; ++i) content += std::to_string(i) + ",";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Filling the pipe needs its own thread: a pipe holds far less than the content, so writing it
    // all before Send would block for good. Closing the write end afterwards gives the reader its
    // end of file, without which a chunked upload could not finish.
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < content.size()) {
            // A pipe may take less than was offered, so the position moves by the count returned
            // and not by the size asked for.
            ssize_t n = ::write(fds[1], content.data() + sent, std::min<std::size_t>(70000, content.size() - sent));
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    Request request = get("/1.0/images");
    request.method = "POST";
    request.body_fd = fds[0];
    if (known_size) request.body_size = content.size();
    std::uint64_t last = 0;
    std::uint64_t total_seen = 0;
    int calls = 0;
    // The amount done may repeat but must not fall. The total is the stated size, or 0 when the
    // size is unknown.
    request.progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_GE(done, last);
        last = done;
        total_seen = total;
        ++calls;
    };
    Connection connection(Endpoint::Unix(server->socketPath()));
    auto response = connection.Send(request);
    // The writer uses fds[1] and content, so it is joined before the read end is closed and before
    // either goes out of scope.
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(response) << response.error().error.message();
    EXPECT_EQ(response->status, 202);
    EXPECT_EQ(received.size(), content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of five million
    // characters.
    EXPECT_TRUE(received == content);
    EXPECT_EQ(chunked, !known_size);
    EXPECT_EQ(last, content.size());
    EXPECT_EQ(total_seen, known_size ? content.size() : 0u);
    EXPECT_GT(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Net, NetUpload, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             // Becomes the end of the test's name, so a failure shows which way of
                             // sending broke.
                             return param_info.param ? "length" : "chunked";
                         });

TEST(NetHttp, ShortBodySourceFails) {
    auto server = Server::Unix(echoLoop);
    // /dev/null gives end of file on the first read, while the request promises 10 bytes. The
    // client cannot complete the body it announced, and must blame the source rather than the
    // peer.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Request request = get("/up");
    request.method = "POST";
    request.body_fd = fd;
    request.body_size = 10;
    Connection connection(Endpoint::Unix(server->socketPath()));
    auto response = connection.Send(request);
    ::close(fd);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, FailureKind::BodySource);
}

TEST(NetHttp, BodyCapCutsOrFails) {
    const std::string big(1'000'000, 'b');
    auto server = Server::Unix([&big](Peer& peer) {
        for (;;) {
            HttpRequest request;
            if (!testing::readRequest(peer, request)) return;
            // The client drops the connection in the middle of the big answer, so this write can
            // fail. Returning then lets the server take the next connection.
            if (!peer.write(testing::httpReply(200, request.target == "/small" ? "small" : big))) return;
        }
    });
    Connection connection(Endpoint::Unix(server->socketPath()));
    Limits limits;
    // The big answer is 1000 times this cap. With fail_on_overflow left at its default the caller
    // gets the first 1000 bytes and the truncated mark.
    limits.max_body = 1000;
    auto cut = connection.Send(get("/big"), limits);
    ASSERT_TRUE(cut) << cut.error().error.message();
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->body, big.substr(0, 1000));

    // Same cap and same answer, but now going over it is an error and no part of the body is
    // handed out.
    limits.fail_on_overflow = true;
    auto refused = connection.Send(get("/big"), limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::TooLarge);

    // The connection is usable afterwards (a new one is opened).
    auto small = connection.Send(get("/small"), limits);
    // The strict limits are still in force: "small" has 5 bytes, well under 1000, so it passes
    // whole and unmarked.
    ASSERT_TRUE(small) << small.error().error.message();
    EXPECT_EQ(small->body, "small");
    EXPECT_FALSE(small->truncated);
}

TEST(NetHttp, TimeLimitAndCancellation) {
    // Declared before the server, so it is destroyed after it: the handler's thread reads this
    // flag through a reference. It is atomic because the test's thread sets it meanwhile.
    std::atomic<bool> release{false};
    auto server = Server::Tcp([&release](Peer& peer) {
        HttpRequest request;
        // The request is read but not answered, so the client is left waiting for a response and
        // not for a connection.
        testing::readRequest(peer, request);
        while (!release) std::this_thread::sleep_for(10ms);
    });
    const auto port = static_cast<std::uint16_t>(server->port());
    {
        Connection connection(Endpoint::Tcp("127.0.0.1", port));
        Limits limits;
        limits.timeout = 300ms;
        auto start = std::chrono::steady_clock::now();
        auto response = connection.Send(get("/slow"), limits);
        auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, FailureKind::Timeout);
        EXPECT_EQ(response.error().error.message(), "request timed out after 300ms");
        // The lower bound leaves 10ms for rounding in timers. The wide upper bound allows for a
        // loaded machine while still catching a limit that is ignored.
        EXPECT_GE(elapsed, 290ms);
        EXPECT_LT(elapsed, 2s);
    }
    // Lets the first handler go and then closes the gate again for the second part. The handler
    // looks every 10ms, so 50ms covers several looks; resetting the flag sooner could leave it
    // waiting.
    release = true;
    std::this_thread::sleep_for(50ms);
    release = false;
    {
        Connection connection(Endpoint::Tcp("127.0.0.1", port));
        std::atomic<bool> cancel{false};
        Limits limits;
        // Send has to consult this callback while it waits for the answer. The flag behind it is
        // set from another thread, hence the atomic.
        limits.cancelled = [&cancel] { return cancel.load(); };
        std::thread canceller([&cancel] {
            std::this_thread::sleep_for(150ms);
            cancel = true;
        });
        auto start = std::chrono::steady_clock::now();
        auto response = connection.Send(get("/slow"), limits);
        auto elapsed = std::chrono::steady_clock::now() - start;
        canceller.join();
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, FailureKind::Cancelled);
        EXPECT_EQ(response.error().error.message(), "context canceled");
        // Cancelling comes after about 150ms, so the limit leaves ample time to notice it. No
        // timeout is set here, so cancelling is what must end the wait.
        EXPECT_LT(elapsed, 1s);
    }
    // Frees the second handler from its loop, so its thread can end with the server.
    release = true;
}

TEST(NetTls, ServerCheckedAgainstGivenCertificateOrSystemStore) {
    TempDir dir;
    auto ca = testing::makeCertificate(dir.path(), "server-ca", true);
    auto leaf = testing::makeCertificate(dir.path(), "pinned", false);
    // Runs the same checks with both certificates: naming the served certificate in ca_file must
    // be enough, whether or not it was made as a CA. Pointers avoid copying the two into the list.
    for (const auto* certificate : {&ca, &leaf}) {
        auto server = Server::Tcp(echoLoop, Server::Tls{*certificate, ""});
        const auto port = static_cast<std::uint16_t>(server->port());

        TlsSettings trusted;
        trusted.ca_file = certificate->cert;
        Connection good(Endpoint::Tls("127.0.0.1", port, trusted));
        // Two requests show that a TLS connection is kept as a plain one is; the connect count
        // below must stay at 1.
        for (int i = 0; i < 2; ++i) {
            auto response = good.Send(get("/1.0"));
            ASSERT_TRUE(response) << response.error().error.message();
            EXPECT_EQ(response->body, "GET /1.0 0");
        }
        EXPECT_EQ(good.ConnectCount(), 1u);
        good.Close();  // the test server serves one connection at a time

        // The system store does not know this certificate.
        Connection untrusted(Endpoint::Tls("127.0.0.1", port));
        auto refused = untrusted.Send(get("/1.0"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, FailureKind::Connect);
        // Only the start of the message is looked for, since the port differs from run to run.
        EXPECT_NE(refused.error().error.message().find("tls: handshake with 127.0.0.1:"), std::string::npos)
            << refused.error().error.message();
    }
    // A CA-signed name check: the CA certificate names 127.0.0.1 and
    // localhost, not another name.
    auto server = Server::Tcp(echoLoop, Server::Tls{ca, ""});
    TlsSettings other;
    other.ca_file = ca.cert;
    other.server_name = "elsewhere.example";
    Connection wrongName(Endpoint::Tls("127.0.0.1", static_cast<std::uint16_t>(server->port()), other));
    auto refused = wrongName.Send(get("/1.0"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::Connect);
}

TEST(NetTls, ClientCertificateIsPresented) {
    TempDir dir;
    auto serverCert = testing::makeCertificate(dir.path(), "daemon", true);
    auto client = testing::makeCertificate(dir.path(), "zun-client", true);
    // The second member names the certificate the server accepts from clients; the other TLS tests
    // leave it empty and present none.
    auto server = Server::Tcp(echoLoop, Server::Tls{serverCert, client.cert});
    const auto port = static_cast<std::uint16_t>(server->port());

    TlsSettings settings;
    settings.ca_file = serverCert.cert;
    settings.client_cert_file = client.cert;
    settings.client_key_file = client.key;
    Connection connection(Endpoint::Tls("localhost", port, settings));
    auto response = connection.Send(get("/1.0"));
    ASSERT_TRUE(response) << response.error().error.message();
    // The server reports the subject it saw, which is the name given to makeCertificate. That
    // proves the certificate was really sent, not merely loaded.
    EXPECT_EQ(server->clientSubject(), "zun-client");
    connection.Close();

    // The connection keeps using its own settings object, so this change concerns the second
    // connection. A client certificate that cannot be read must fail the request, not lead to a
    // handshake without it.
    settings.client_cert_file = dir.path() + "/missing.crt";
    Connection broken(Endpoint::Tls("localhost", port, settings));
    auto failed = broken.Send(get("/1.0"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().error.message().find("cannot load client certificate"), std::string::npos);
}

// The line a refused server certificate gives, for each way it is refused.
TEST(NetTls, RefusedServerCertificateIsNamed) {
    TempDir dir;
    auto daemon = testing::makeCertificate(dir.path(), "daemon", false);
    auto other = testing::makeCertificate(dir.path(), "other", false);
    auto expired = testing::makeExpiredCertificate(dir.path(), "expired");
    // One row per outcome: served is what the server shows, settings is what the client accepts,
    // and host is the name it dials.
    struct Case {
        const char* what;
        testing::Certificate served;
        TlsSettings settings;
        std::string host;
        std::string expected;  // "" when the handshake must succeed
    };
    // A pin demands exactly the certificate in the file, while ca_file below makes the file an
    // authority to check against. The expired certificate is tried both ways and must give the
    // same reason.
    auto pin = [](const std::string& file) {
        TlsSettings settings;
        settings.pinned_file = file;
        return settings;
    };
    auto ca = [](const std::string& file) {
        TlsSettings settings;
        settings.ca_file = file;
        return settings;
    };
    const std::vector<Case> cases = {
        {"pinned, exact", daemon, pin(daemon.cert), "127.0.0.1", ""},
        // A pin names one certificate: the names in it do not matter.
        {"pinned, other name", daemon, pin(daemon.cert), "localhost", ""},
        {"pinned, other certificate", other, pin(daemon.cert), "127.0.0.1",
         "the server's certificate is not the one in " + daemon.cert},
        {"pinned, expired", expired, pin(expired.cert), "127.0.0.1", "the server's certificate has expired"},
        {"given, expired", expired, ca(expired.cert), "127.0.0.1", "the server's certificate has expired"},
        {"system CAs", daemon, TlsSettings{}, "127.0.0.1",
         "the server's certificate is not trusted by the system's CAs: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each row, because the certificate is fixed when the server starts. Its
        // port changes too, so the expected text is built inside the loop.
        auto server = Server::Tcp(echoLoop, Server::Tls{c.served, ""});
        const auto port = static_cast<std::uint16_t>(server->port());
        Connection connection(Endpoint::Tls(c.host, port, c.settings));
        auto response = connection.Send(get("/1.0"));
        if (c.expected.empty()) {
            ASSERT_TRUE(response) << response.error().error.message();
            EXPECT_EQ(response->body, "GET /1.0 0");
            continue;
        }
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, FailureKind::Connect);
        const std::string text = response.error().error.message();
        // rfind with position 0 can match at the very start alone, so this is a prefix test. It
        // checks that host and port are named as they were dialled.
        EXPECT_EQ(text.rfind(fmt::format("tls: handshake with {}:{}: ", c.host, port), 0), 0u) << text;
        // The reason is searched for and not compared whole, because the system CA row expects
        // further detail after its colon.
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

TEST(NetTls, PinnedFileWithoutCertificateFails) {
    TempDir dir;
    const std::string empty = dir.path() + "/empty.crt";
    // Opening for writing and closing at once leaves a file that exists but holds nothing, so the
    // failure must come from its content and not from a missing path.
    std::FILE* out = std::fopen(empty.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fclose(out);
    TlsSettings settings;
    settings.pinned_file = empty;
    // No server is started for this test. The expected error is about the file, so the empty pin
    // must be noticed without a handshake, and must not be treated as no pin at all.
    Connection connection(Endpoint::Tls("127.0.0.1", 1, settings));
    auto response = connection.Send(get("/1.0"));
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().error.message().find("tls: no certificate in " + empty), std::string::npos)
        << response.error().error.message();
}

TEST(NetTls, ClientKeyContentNeverInErrors) {
    TempDir dir;
    auto daemon = testing::makeCertificate(dir.path(), "daemon", false);
    auto client = testing::makeCertificate(dir.path(), "client", false);
    auto other = testing::makeCertificate(dir.path(), "other", false);
    // A key that does not belong to the certificate.
    TlsSettings settings;
    settings.pinned_file = daemon.cert;
    settings.client_cert_file = client.cert;
    settings.client_key_file = other.key;
    auto server = Server::Tcp(echoLoop, Server::Tls{daemon, ""});
    Connection connection(Endpoint::Tls("127.0.0.1", static_cast<std::uint16_t>(server->port()), settings));
    auto response = connection.Send(get("/1.0"));
    ASSERT_FALSE(response);
    const std::string text = response.error().error.message();
    // The path of the key file may appear, since it tells the user which file to mend. What is
    // inside must not, and the loop below checks that.
    EXPECT_NE(text.find("cannot load client key " + other.key), std::string::npos) << text;
    std::ifstream key(other.key);
    std::string line;
    while (std::getline(key, line)) {
        // The BEGIN and END lines of a PEM file are the same in any key, so they are skipped. The
        // lines between them are the encoded key, and none may occur in the message.
        if (line.rfind("-----", 0) == 0) continue;
        EXPECT_EQ(text.find(line), std::string::npos);
    }
}

TEST(NetURL, PartsAndEscapes) {
    // The brackets of an IPv6 address belong to the URL and not to the host, so they are dropped
    // from host. The query comes without its question mark.
    auto url = ParseURL("https://[fd00::1]:8443/base?x=1");
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->host, "fd00::1");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/base");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_TRUE(url->secure());
    auto plain = ParseURL("http://localhost");
    ASSERT_TRUE(plain);
    // With no port given, http means 80. A missing path stays empty and is not turned into "/", so
    // callers joining paths must allow for that.
    EXPECT_EQ(plain->port, 80);
    EXPECT_EQ(plain->path, "");
    // Refused are an empty string, a scheme other than http or https, and a port beyond 65535.
    EXPECT_FALSE(ParseURL(""));
    EXPECT_FALSE(ParseURL("ftp://x"));
    EXPECT_FALSE(ParseURL("http://x:99999"));
    // The two escapes differ: a path keeps its slashes and writes a space as %20, while a query
    // value writes a slash as %2f and a space as a plus sign.
    EXPECT_EQ(EscapePath("/1.0/a b?#%"), "/1.0/a%20b%3f%23%25");
    EXPECT_EQ(EscapeQuery("/etc/my file"), "%2fetc%2fmy+file");
}

// --- websockets

// Upgrades, then echoes data frames (text as text, binary as binary) until
// the client closes; answers a close with a close. A text frame "ping me"
// makes the server ping first and report the pong's payload.
void websocketEcho(Peer& peer) {
    HttpRequest request;
    if (!testing::readRequest(peer, request) || !testing::acceptWebsocket(peer, request)) return;
    for (;;) {
        Frame frame;
        if (!testing::readFrame(peer, frame)) return;
        // Opcode 8 is a close frame. Its first two bytes are the status code, and sending them
        // back completes the closing handshake; any reason text after them is left out.
        if (frame.opcode == 8) {
            testing::writeFrame(peer, 8, frame.payload.substr(0, 2));
            return;
        }
        if (frame.opcode == 1 && frame.payload == "ping me") {
            testing::writeFrame(peer, 9, "are you there");
            // The next frame is taken to be the pong without checking, and its opcode is put in
            // the reply for the test to judge. The client must therefore send nothing else until
            // it has that reply.
            Frame pong;
            if (!testing::readFrame(peer, pong)) return;
            testing::writeFrame(peer, 1, "pong: " + std::to_string(pong.opcode) + " " + pong.payload);
            continue;
        }
        // Opcode 1 is text and 2 is binary. Other frames, such as a pong nobody asked for, are
        // dropped.
        if (frame.opcode == 1 || frame.opcode == 2) testing::writeFrame(peer, frame.opcode, frame.payload);
    }
}

// True when the descriptor has something to report within the given time, a hang-up included. With
// 0 milliseconds it answers at once, which is how the tests check that nothing is waiting.
bool readable(int fd, int millis) {
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, millis) == 1;
}

TEST(NetWebSocket, EchoOfTextAndBinaryFramesThenClose) {
    auto server = Server::Unix(websocketEcho);
    auto ws = WebSocket::Connect(Endpoint::Unix(server->socketPath()), "/1.0/operations/op/websocket?secret=s");
    ASSERT_TRUE(ws) << ws.error().error.message();
    EXPECT_TRUE(ws->IsOpen());
    // The upgrade is over and the server has sent no frame yet. A handle readable now would make a
    // poll loop spin.
    EXPECT_FALSE(readable(ws->WaitHandle(), 0));

    ASSERT_TRUE(ws->WriteText(R"({"command":"window-resize"})"));
    // The length is given because the data starts with a zero byte, at which a plain literal would
    // end. The 7 bytes are 00, 01, ff, a space and "raw".
    std::string binary("\x00\x01\xff raw", 7);
    ASSERT_TRUE(ws->Write(binary, WebSocket::Kind::Binary));
    // An empty message is still a message: it must arrive as one and not be mistaken for nothing
    // received.
    ASSERT_TRUE(ws->WriteText(""));
    // Above 65535 bytes the websocket protocol uses its 64-bit length field, so this size
    // exercises the longest frame header.
    std::string large(200000, 'L');
    ASSERT_TRUE(ws->Write(large));

    ASSERT_TRUE(readable(ws->WaitHandle(), 2000));
    auto first = ws->Read();
    // Results have two layers: the outer one is false on an error, the inner one when no message
    // came in time. Both are tested before the message is used.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->kind, WebSocket::Kind::Text);
    EXPECT_EQ((*first)->data, R"({"command":"window-resize"})");
    auto second = ws->Read(2s);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->kind, WebSocket::Kind::Binary);
    EXPECT_EQ((*second)->data, binary);
    auto empty = ws->Read(2s);
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ((*empty)->kind, WebSocket::Kind::Text);
    EXPECT_EQ((*empty)->data, "");
    auto big = ws->Read(2s);
    ASSERT_TRUE(big && *big);
    EXPECT_EQ((*big)->data.size(), large.size());

    // Nothing waiting: TryRead gives nothing and the handle is not readable.
    auto none = ws->TryRead();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(readable(ws->WaitHandle(), 0));

    // The server's ping is answered with a pong carrying its payload.
    ASSERT_TRUE(ws->WriteText("ping me"));
    auto pong = ws->Read(2s);
    ASSERT_TRUE(pong && *pong);
    // Opcode 10 is a pong. The ping itself is not handed to the caller: the first thing Read
    // returns is the server's report, so the answer was sent inside the client.
    EXPECT_EQ((*pong)->data, "pong: 10 are you there");

    ASSERT_TRUE(ws->Close());
    // Close sends the client's half of the goodbye. Reading on collects the server's reply, which
    // arrives as a message of kind Closed and not as an error.
    auto closed = ws->Read(2s);
    ASSERT_TRUE(closed && *closed) << (closed ? "timeout" : closed.error().message());
    EXPECT_EQ((*closed)->kind, WebSocket::Kind::Closed);
    // 1000 is the protocol's code for a normal end. The server copies the client's code back, so
    // this also shows what Close sent.
    EXPECT_EQ((*closed)->close_code, 1000);
    EXPECT_FALSE(ws->IsOpen());
    // The end stays readable, and closing again is no error.
    EXPECT_TRUE(readable(ws->WaitHandle(), 0));
    EXPECT_TRUE(ws->Close());
    // Once the end has been read, a write must report failure and not drop the text in silence.
    EXPECT_FALSE(ws->WriteText("late"));
}

TEST(NetWebSocket, ReaderAndWriterOnTwoThreads) {
    auto server = Server::Unix(websocketEcho);
    auto ws = WebSocket::Connect(Endpoint::Unix(server->socketPath()), "/ws");
    ASSERT_TRUE(ws) << ws.error().error.message();
    constexpr int kFrames = 300;
    // One thread writes while the main thread reads the same WebSocket, without a lock in the
    // test. The object itself has to allow one reader and one writer at a time.
    std::thread writer([&ws] {
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(ws->Write("frame " + std::to_string(i)));
        }
    });
    int got = 0;
    while (got < kFrames) {
        pollfd watch{ws->WaitHandle(), POLLIN, 0};
        ASSERT_EQ(::poll(&watch, 1, 5000), 1);
        // After each wake-up the loop takes messages until TryRead has none left, as one readable
        // handle may stand for several frames.
        while (auto message = ws->TryRead()) {
            if (!*message) break;
            // got is both the number received and the number expected next, so a lost, repeated or
            // reordered frame fails here at once.
            EXPECT_EQ((*message)->data, "frame " + std::to_string(got));
            ++got;
        }
    }
    // Joined before Close, so that the writer is not still sending when the connection is shut.
    writer.join();
    EXPECT_TRUE(ws->Close());
}

// Large frames to a peer that echoes them: with only one frame held on
// either side, the sender must keep reading while its frame goes out, or
// both ends wait on each other once the socket buffers are full.
TEST(NetWebSocket, SendDoesNotWaitAndReadingGoesOnMeanwhile) {
    auto server = Server::Unix(websocketEcho);
    auto ws = WebSocket::Connect(Endpoint::Unix(server->socketPath()), "/ws");
    ASSERT_TRUE(ws) << ws.error().error.message();
    // 24 frames of 512 KiB make 12 MiB in each direction, far more than socket buffers usually
    // hold, so a sender that stopped reading would get stuck.
    constexpr int kFrames = 24;
    const std::size_t frameSize = 512 * 1024;
    int sent = 0;
    int received = 0;
    bool busy = false;
    WebSocket::Message message;
    while (received < kFrames) {
        if (!busy && sent < kFrames) {
            // Each frame is filled with a letter chosen by its number: 0 gives a, 1 gives b, and
            // 23 gives x. The receiving side works out the same letter, so frames that were mixed
            // or swapped are found.
            ASSERT_TRUE(ws->Send(std::string(frameSize, static_cast<char>('a' + sent % 26))));
            ++sent;
        }
        // Asked again on every round, because the answer decides two things: whether another frame
        // may be started and whether the loop may wait.
        auto still = ws->Sending();
        ASSERT_TRUE(still) << still.error().message();
        busy = *still;
        // A second frame while one is going out is refused, not queued.
        if (busy) {
            EXPECT_FALSE(ws->Send("x"));
        }
        // Reads into the same message each time, so what the previous frame left there must be
        // fully replaced. The comparison of the whole data below would show a remainder.
        auto got = ws->TryReadInto(message);
        ASSERT_TRUE(got) << got.error().message();
        if (*got) {
            ASSERT_EQ(message.kind, WebSocket::Kind::Binary);
            ASSERT_EQ(message.data, std::string(frameSize, static_cast<char>('a' + received % 26)));
            ++received;
            // Goes round again without waiting: another frame may be there already, or the send
            // may have finished and made room for the next.
            continue;
        }
        // Waits when a frame is still going out or there is none left to send. If the sender is
        // idle with frames left, the loop must start the next one, since nothing might arrive to
        // wake it.
        if (busy || sent == kFrames) {
            ASSERT_TRUE(readable(ws->WaitHandle(), 5000)) << "stuck after " << received;
        }
    }
    EXPECT_TRUE(ws->Close());
}

// Frames that arrive together sit in the reader's buffer, not the socket:
// the wait handle must still show each one after the one before is taken.
TEST(NetWebSocket, WaitHandleShowsFramesAlreadyBuffered) {
    auto server = Server::Unix([](Peer& peer) {
        HttpRequest request;
        if (!testing::readRequest(peer, request) || !testing::acceptWebsocket(peer, request)) return;
        // Sent back to back without waiting for the client, so that one read on the other side can
        // pick up all three.
        for (const char* text : {"one", "two", "three"}) testing::writeFrame(peer, 2, text);
        Frame close;
        // Answers the client's close before returning, so that the connection ends with a full
        // closing handshake.
        if (testing::readFrame(peer, close)) testing::writeFrame(peer, 8, close.payload.substr(0, 2));
    });
    auto ws = WebSocket::Connect(Endpoint::Unix(server->socketPath()), "/ws");
    ASSERT_TRUE(ws) << ws.error().error.message();
    std::this_thread::sleep_for(100ms);  // all three frames are in by now
    WebSocket::Message message;
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(readable(ws->WaitHandle(), 2000)) << "waiting for " << text;
        auto got = ws->TryReadInto(message);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(message.data, text);
    }
    // After the third frame the handle must go quiet again; one left readable would keep a poll
    // loop busy for nothing.
    EXPECT_FALSE(readable(ws->WaitHandle(), 0));
    EXPECT_TRUE(ws->Close());
}

TEST(NetWebSocket, PeerEndingWithoutCloseFrameIsANormalEnd) {
    auto server = Server::Tcp([](Peer& peer) {
        HttpRequest request;
        if (!testing::readRequest(peer, request) || !testing::acceptWebsocket(peer, request)) return;
        testing::writeFrame(peer, 2, "last words");
        // Returning closes the TCP connection without a close frame.
    });
    auto ws = WebSocket::Connect(Endpoint::Tcp("127.0.0.1", static_cast<std::uint16_t>(server->port())), "/ws");
    ASSERT_TRUE(ws) << ws.error().error.message();
    auto last = ws->Read(2s);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->data, "last words");
    auto end = ws->Read(2s);
    // A peer that simply goes away is reported as a Closed message, so callers handle it in the
    // same place as a proper close. An error or a timeout fails here.
    ASSERT_TRUE(end && *end) << (end ? "timeout" : end.error().message());
    EXPECT_EQ((*end)->kind, WebSocket::Kind::Closed);
    // No close frame came, so there is no code to report and 0 stands for that. The other tests
    // get 1000 from a real close.
    EXPECT_EQ((*end)->close_code, 0);
}

TEST(NetWebSocket, RefusedUpgradeNamesTheStatus) {
    auto server = Server::Unix([](Peer& peer) {
        HttpRequest request;
        if (testing::readRequest(peer, request)) peer.write(testing::httpReply(403, "not authorized\n"));
    });
    auto ws = WebSocket::Connect(Endpoint::Unix(server->socketPath()), "/ws");
    ASSERT_FALSE(ws);
    // The status and the server's own words both reach the caller, with the line break at the end
    // of the body removed so that the message stays on one line.
    EXPECT_EQ(ws.error().error.message(), "websocket upgrade refused: HTTP 403: not authorized");
}

TEST(NetWebSocket, OverTls) {
    TempDir dir;
    auto certificate = testing::makeCertificate(dir.path(), "daemon", false);
    auto server = Server::Tcp(websocketEcho, Server::Tls{certificate, ""});
    TlsSettings tls;
    // The certificate was not made as a CA, yet giving it in ca_file has to be enough, as it is
    // for plain requests.
    tls.ca_file = certificate.cert;
    auto ws = WebSocket::Connect(Endpoint::Tls("127.0.0.1", static_cast<std::uint16_t>(server->port()), tls), "/ws");
    ASSERT_TRUE(ws) << ws.error().error.message();
    ASSERT_TRUE(ws->Write("secret bytes"));
    // A TLS layer may hold decrypted bytes while the socket itself shows nothing, so a read that
    // waited on the socket alone could miss this echo.
    auto echo = ws->Read(2s);
    ASSERT_TRUE(echo && *echo);
    EXPECT_EQ((*echo)->data, "secret bytes");
    EXPECT_TRUE(ws->Close());
}

}  // namespace
}  // namespace zun::net
