#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jsonrpc/odoo.hpp"
#include "searchdomain/domain.hpp"

namespace {

using namespace std::chrono_literals;
using zun::jsonrpc::Context;
using zun::jsonrpc::JSON;
using zun::jsonrpc::NewOdoo;
using zun::jsonrpc::OdooJSON;
namespace sd = zun::searchdomain;

constexpr const char* password = "s3cr3t-Passw0rd";

struct Request {
    std::string head;  // request line and headers
    std::string body;
};

struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;  // never answer; wait until the server stops
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, answering each
// request with what the handler returns, one connection at a time.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<Reply(const Request&)> handler) : handler_(std::move(handler)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(stop_) != 0) {
            ADD_FAILURE() << "cannot set up the loopback server";
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackServer() {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(listener_);
        close(stop_[0]);
        close(stop_[1]);
    }

    int port() const { return port_; }

    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Waits until fd is readable; false when the server is told to stop.
    bool waitReadable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    void serve() {
        while (waitReadable(listener_)) {
            const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            handle(conn);
            close(conn);
        }
    }

    void handle(int conn) {
        std::string data;
        char buffer[65536];
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!waitReadable(conn)) return;
            const ssize_t n = read(conn, buffer, sizeof buffer);
            if (n <= 0) return;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        Request request{data.substr(0, headEnd + 2), data.substr(headEnd + 4)};
        std::size_t length = 0;
        if (auto at = request.head.find("Content-Length: "); at != std::string::npos) {
            length = std::stoul(request.head.substr(at + 16));
        }
        while (request.body.size() < length) {
            if (!waitReadable(conn)) return;
            const ssize_t n = read(conn, buffer, sizeof buffer);
            if (n <= 0) return;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        const Reply reply = handler_(request);
        if (reply.hang) {
            pollfd fd{stop_[0], POLLIN, 0};
            while (poll(&fd, 1, -1) < 0) {
            }
            return;
        }
        const std::string response =
            "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n" +
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
            "\r\nConnection: close\r\n\r\n" + reply.body;
        for (std::size_t sent = 0; sent < response.size();) {
            const ssize_t n = send(conn, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    std::function<Reply(const Request&)> handler_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

LoopbackServer answering(std::string body, int status = 200) {
    return LoopbackServer([body = std::move(body), status](const Request&) { return Reply{status, body, false}; });
}

OdooJSON clientFor(const LoopbackServer& server) {
    OdooJSON odoo = NewOdoo();
    odoo.WithHostname("127.0.0.1")
        .WithPort(server.port())
        .WithDatabase("shop")
        .WithUsername("admin")
        .WithPassword(password);
    return odoo;
}

void expectNoPassword(const zun::Error& e) { EXPECT_EQ(e.message().find(password), std::string::npos) << e.message(); }

TEST(OdooJSON, DefaultsAndEndpointURL) {
    OdooJSON odoo = NewOdoo();
    EXPECT_EQ(odoo.hostname(), "localhost");
    EXPECT_EQ(odoo.port(), 8069);
    EXPECT_EQ(odoo.schema(), "http");
    EXPECT_EQ(odoo.database(), "odoo");
    EXPECT_EQ(odoo.username(), "odoo");
    EXPECT_EQ(odoo.timeout(), 30s);
    EXPECT_EQ(odoo.uid(), 0);
    EXPECT_EQ(odoo.url(), "");
    ASSERT_TRUE(odoo.genURL().has_value());
    EXPECT_EQ(odoo.url(), "http://localhost:8069/jsonrpc/");

    // The URL is built once; later settings do not reach it.
    odoo.WithHostname("example.test").WithPort(1).WithSchema("https");
    EXPECT_EQ(odoo.url(), "http://localhost:8069/jsonrpc/");
    ASSERT_TRUE(NewOdoo().WithSchema("https").WithHostname("10.0.0.5").WithPort(443).genURL().has_value());
}

TEST(OdooJSON, InvalidSettingsFailBeforeAnyTraffic) {
    struct Case {
        std::function<void(OdooJSON&)> set;
        const char* message;
    };
    const Case cases[] = {
        {[](OdooJSON& o) { o.WithSchema("HTTP"); }, "invalid schema: http or https"},
        {[](OdooJSON& o) { o.WithSchema("ftp"); }, "invalid schema: http or https"},
        {[](OdooJSON& o) { o.WithSchema(""); }, "invalid schema: http or https"},
        {[](OdooJSON& o) { o.WithPort(0); }, "invalid port: 1-65535"},
        {[](OdooJSON& o) { o.WithPort(65536); }, "invalid port: 1-65535"},
        {[](OdooJSON& o) { o.WithPort(-80); }, "invalid port: 1-65535"},
        {[](OdooJSON& o) { o.WithHostname(""); }, "invalid hostname length: 1-2048"},
        {[](OdooJSON& o) { o.WithHostname(std::string(2049, 'h')); }, "invalid hostname length: 1-2048"},
    };
    LoopbackServer server = answering(R"({"jsonrpc":"2.0","id":1,"result":2})");
    for (const Case& c : cases) {
        OdooJSON direct = clientFor(server);
        c.set(direct);
        auto s = direct.genURL();
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message(), c.message);
        EXPECT_EQ(direct.url(), "");

        OdooJSON login = clientFor(server);
        c.set(login);
        auto l = login.Login(Context());
        ASSERT_FALSE(l.has_value());
        EXPECT_EQ(l.error().message(), std::string("genURL failed in login: ") + c.message);

        OdooJSON call = clientFor(server);
        c.set(call);
        auto r = call.Call(Context(), "common", "version", {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), std::string("genURL failed: ") + c.message);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(NewOdoo().WithHostname(std::string(2048, 'h')).genURL().has_value());
}

TEST(OdooJSON, LoginOutcomes) {
    struct Case {
        const char* result;
        const char* error;  // empty: success
        std::int64_t uid;
    };
    const Case cases[] = {
        {"2", "", 2},
        {"7.0", "", 7},
        {"0", "login failed for admin on shop", 0},
        {"false", "login failed for admin on shop", 0},
        {"\"2\"", "login failed: unexpected response type string", 0},
        {"[2]", "login failed: unexpected response type array", 0},
    };
    for (const Case& c : cases) {
        LoopbackServer server = answering(std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + c.result + "}");
        OdooJSON odoo = clientFor(server);
        auto s = odoo.Login(Context());
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(s.has_value()) << c.result << ": " << s.error().message();
        } else {
            ASSERT_FALSE(s.has_value()) << c.result;
            EXPECT_EQ(s.error().message(), c.error);
            expectNoPassword(s.error());
        }
        EXPECT_EQ(odoo.uid(), c.uid) << c.result;

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].head.rfind("POST /jsonrpc/ HTTP/1.1\r\n", 0), 0u) << requests[0].head;
        EXPECT_NE(requests[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
        const JSON sent = JSON::parse(requests[0].body);
        EXPECT_EQ(sent["params"],
                  JSON::parse(R"({"service":"common","method":"login","args":["shop","admin","s3cr3t-Passw0rd"]})"));
    }
}

TEST(OdooJSON, ServerErrorsAndMissingResults) {
    struct Case {
        int status;
        const char* body;
        const char* error;  // empty: the result is 42
    };
    const Case cases[] = {
        {200,
         R"({"jsonrpc":"2.0","id":1,"error":{"code":200,"message":"Odoo Server Error","data":{"name":"odoo.exceptions.AccessDenied","message":"Access Denied"}}})",
         "rpc error 200: Odoo Server Error: Access Denied"},
        {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":100,"message":"Odoo Session Expired","data":{"message":""}}})",
         "rpc error 100: Odoo Session Expired"},
        {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":200,"message":"Odoo Server Error","data":{"message":5}}})",
         "rpc error 200: Odoo Server Error"},
        {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
         "rpc error -32601: Method not found"},
        {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"both"},"result":42})", "rpc error 1: both"},
        {200, R"({"jsonrpc":"2.0","id":1})", "result is null"},
        {200, R"({"jsonrpc":"2.0","id":1,"result":null})", "result is null"},
        {200, R"({"jsonrpc":"2.0","id":1,"error":null,"result":42})", ""},
        {500, R"({"jsonrpc":"2.0","id":1,"result":42})", ""},
        {404, R"({"jsonrpc":"2.0","id":1,"result":42} trailing text)", ""},
        {200, R"({"jsonrpc":"2.0","id":1,"result":)", "cannot decode response: unexpected end of JSON input"},
        {502, "<html>Bad gateway</html>", "cannot decode response: invalid JSON at byte 1"},
        {200, "", "cannot decode response: unexpected end of JSON input"},
        {200, "[1,2]", "cannot decode response: the response is array, not an object"},
        {200, R"({"id":"one","result":42})", "cannot decode response: \"id\" is not an unsigned integer"},
        {200, R"({"id":1,"error":"broken"})", "cannot decode response: \"error\" is string, not an object"},
    };
    for (const Case& c : cases) {
        LoopbackServer server = answering(c.body, c.status);
        OdooJSON odoo = clientFor(server);
        auto result = odoo.Call(Context(), "object", "execute", {"x"});
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(result.has_value()) << c.body << ": " << result.error().message();
            EXPECT_EQ(*result, JSON(42));
        } else {
            ASSERT_FALSE(result.has_value()) << c.body;
            EXPECT_EQ(result.error().message(), c.error) << c.body;
        }
    }

    LoopbackServer server = answering(
        R"({"jsonrpc":"2.0","id":1,"error":{"code":200,"message":"Odoo Server Error","data":{"message":"Access Denied"}}})");
    OdooJSON odoo = clientFor(server);
    auto login = odoo.Login(Context());
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().message(), "login error: rpc error 200: Odoo Server Error: Access Denied");
}

TEST(OdooJSON, ServerEchoingTheRequestDoesNotLeakThePassword) {
    LoopbackServer server([](const Request& r) { return Reply{200, "oops " + r.body, false}; });
    OdooJSON odoo = clientFor(server);
    auto s = odoo.Login(Context());
    ASSERT_FALSE(s.has_value());
    expectNoPassword(s.error());
    EXPECT_EQ(s.error().message(), "login error: cannot decode response: invalid JSON at byte 1");
}

TEST(OdooJSON, BodyOverTheLimitFailsToDecode) {
    // A valid envelope that ends one byte past the limit.
    const std::string late = R"({"jsonrpc":"2.0","id":1,"result":1})";
    std::string huge(zun::jsonrpc::maxResponseBytes - late.size() + 1, ' ');
    huge += late;
    LoopbackServer server = answering(huge);
    OdooJSON odoo = clientFor(server);
    auto result = odoo.Call(Context(), "object", "execute", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "cannot decode response: unexpected end of JSON input");

    // A body of exactly the limit is read whole: leading blanks make any cut
    // short of the end fail to decode.
    const std::string envelope = R"({"result":"whole"})";
    std::string fits(zun::jsonrpc::maxResponseBytes - envelope.size(), ' ');
    fits += envelope;
    LoopbackServer fitting = answering(fits);
    OdooJSON other = clientFor(fitting);
    auto whole = other.Call(Context(), "object", "execute", {});
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_EQ(*whole, JSON("whole"));
}

TEST(OdooJSON, SlowServerHitsTheTimeLimit) {
    LoopbackServer server([](const Request&) { return Reply{200, "", true}; });
    OdooJSON odoo = clientFor(server);
    odoo.WithTimeout(1s);
    const auto start = std::chrono::steady_clock::now();
    auto result = odoo.Call(Context(), "object", "execute", {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Post \"" + odoo.url() + "\": request timed out after 1s");
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
}

TEST(OdooJSON, CancellingAbortsTheExchange) {
    // The cancel comes once the server holds the request, however slowly a
    // loaded machine got it there.
    std::atomic<bool> arrived = false;
    LoopbackServer server([&arrived](const Request&) {
        arrived = true;
        return Reply{200, "", true};
    });
    OdooJSON odoo = clientFor(server);
    Context ctx;
    std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
    std::thread canceller([ctx, &arrived, &cancelled_at] {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!arrived && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
        cancelled_at = std::chrono::steady_clock::now();
        ctx.Cancel();
    });
    auto result = odoo.Call(ctx, "object", "execute", {});
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_TRUE(arrived);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Post \"" + odoo.url() + "\": context canceled");
    EXPECT_LT(ended - cancelled_at.load(), 2s);
    EXPECT_EQ(server.requests().size(), 1u);

    // An already cancelled context sends nothing.
    auto again = odoo.Call(ctx, "object", "execute", {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Post \"" + odoo.url() + "\": context canceled");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OdooJSON, RefusedConnectionIsATransportError) {
    int port = 0;
    {
        LoopbackServer closed = answering("{}");
        port = closed.port();
    }
    OdooJSON odoo = NewOdoo();
    odoo.WithHostname("127.0.0.1").WithPort(port).WithPassword(password);
    auto s = odoo.Login(Context());
    ASSERT_FALSE(s.has_value());
    const std::string prefix = "login error: Post \"http://127.0.0.1:" + std::to_string(port) + "/jsonrpc/\": ";
    EXPECT_EQ(s.error().message().rfind(prefix, 0), 0u) << s.error().message();
    expectNoPassword(s.error());
}

TEST(OdooJSON, SearchReadSendsTheExactRequest) {
    LoopbackServer server([](const Request& r) {
        if (r.body.find("\"login\"") != std::string::npos)
            return Reply{200, R"({"jsonrpc":"2.0","id":1,"result":2})", false};
        return Reply{200, R"({"jsonrpc":"2.0","id":1,"result":[{"id":7,"name":"Acme <&>"},{"id":3,"name":false}]})",
                     false};
    });
    OdooJSON odoo = clientFor(server);
    ASSERT_TRUE(odoo.Login(Context()).has_value());
    EXPECT_EQ(odoo.uid(), 2);

    auto domain = sd::ParseDomain("['|',('name','ilike','acme'),('id','in',[1,2.5,None,True])]");
    ASSERT_TRUE(domain.has_value());
    auto records = odoo.SearchRead(Context(), "res.partner", 5, 10, sd::Fields("name,email"), *domain);
    ASSERT_TRUE(records.has_value()) << records.error().message();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(JSON((*records)[0]), JSON::parse(R"({"id":7,"name":"Acme <&>"})"));
    EXPECT_EQ(JSON((*records)[1]), JSON::parse(R"({"id":3,"name":false})"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& body = requests[1].body;
    const JSON sent = JSON::parse(body);
    ASSERT_TRUE(sent["id"].is_number_unsigned());
    const std::string id = sent["id"].dump();
    EXPECT_EQ(body, R"({"jsonrpc":"2.0","method":"call","id":)" + id +
                        R"(,"params":{"service":"object","method":"execute","args":["shop",2,"s3cr3t-Passw0rd",)"
                        R"("res.partner","search_read",["|",["name","ilike","acme"],["id","in",[1,2.5,null,true]]],)"
                        R"(["name","email"],5,10]}})");
    // Every request gets its own id.
    EXPECT_NE(JSON::parse(requests[0].body)["id"], sent["id"]);
}

TEST(OdooJSON, SearchReadDomainArgumentsAndResultShapes) {
    struct Case {
        const char* result;
        const char* error;  // empty: success
        std::size_t records;
    };
    const Case cases[] = {
        {"[]", "", 0},
        {R"([{"id":1}])", "", 1},
        {R"([{"id":1},5])", "search_read: unexpected record type number in response", 0},
        {R"([{"id":1},null])", "search_read: unexpected record type null in response", 0},
        {R"({"id":1})", "search_read: unexpected response type object", 0},
        {"true", "search_read: unexpected response type boolean", 0},
    };
    for (const Case& c : cases) {
        LoopbackServer server = answering(std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + c.result + "}");
        OdooJSON odoo = clientFor(server);
        // Elements one by one form the domain as well.
        auto records = odoo.SearchRead(Context(), "res.users", 0, 0, {}, "!", sd::List{"active", "=", false});
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(records.has_value()) << records.error().message();
            EXPECT_EQ(records->size(), c.records);
        } else {
            ASSERT_FALSE(records.has_value()) << c.result;
            EXPECT_EQ(records.error().message(), c.error);
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(
            JSON::parse(requests[0].body)["params"]["args"],
            JSON::parse(R"(["shop",0,"s3cr3t-Passw0rd","res.users","search_read",["!",["active","=",false]],[],0,0])"));
    }
}

}  // namespace
