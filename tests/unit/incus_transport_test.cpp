// The REST transport against a small HTTP server on a unix socket: envelopes,
// operation waits, every failure path with its line (built, never printed
// here), and one kept connection for a command's requests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "incus/transport.hpp"
#include "incus_test_server.hpp"

namespace zun::incus {
namespace {

using testing::Reply;
using testing::Request;
using testing::Server;

using testing::unixSettings;

// Runs `call` and returns what it printed on standard output and error.
template <class Call>
std::string printedBy(Call&& call) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    call();
    std::string out = ::testing::internal::GetCapturedStdout();
    return out + ::testing::internal::GetCapturedStderr();
}

TEST(Transport, ErrorEnvelopeFailsDoRequestButNotGet) {
    Server server([](const Request&) {
        // error_code (the HTTP status) fills the message; the daemon's
        // status_code is 0 in every error answer.
        return testing::json(
            404,
            R"({"type":"error","status":"","status_code":0,"error_code":404,"error":"Instance not found","metadata":null})");
    });
    Client client(unixSettings(server));

    auto done = client.DoRequest("DELETE", {"/1.0/instances/", "shop"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "API error 404: Instance not found");
    EXPECT_FALSE(TransportFailureLine(done.error()));

    auto got = client.GET({"/1.0/instances/", "shop"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, "error");
    EXPECT_EQ(got->error, "Instance not found");
    EXPECT_EQ(got->error_code, 404);
}

TEST(Transport, RequestPathIsJoinedCleanedAndCarriesJsonContentType) {
    Server server([](const Request&) { return testing::sync("{}"); });
    auto settings = unixSettings(server);
    settings.url = "http://incus.invalid/";
    Client client(settings);

    ASSERT_TRUE(client.DoRequest("DELETE", {"/1.0/instances/", "shop", "/state/"}));
    ASSERT_TRUE(client.GET({"/1.0/instances"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/1.0/instances/shop/state");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/1.0/instances");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(server.connections(), 1);  // one connection serves the client's requests
}

TEST(Transport, OneConnectionForManyRequestsAndANewOneWhenTheDaemonClosedIt) {
    Server server([](const Request&) { return testing::sync("{}"); });
    {
        Client client(unixSettings(server));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.GET({"/1.0/instances"}));
    }
    EXPECT_EQ(server.connections(), 1);
    Client other(unixSettings(server));
    ASSERT_TRUE(other.GET({"/1.0"}));
    EXPECT_EQ(server.connections(), 2);
}

struct AsyncCase {
    const char* name;
    Reply wait_answer;
    const char* expected_error;  // nullptr: success
};

class AsyncOutcome : public ::testing::TestWithParam<AsyncCase> {};

TEST_P(AsyncOutcome, WaitDecidesTheResult) {
    const AsyncCase& c = GetParam();
    Server server([&c](const Request& request) {
        if (request.path() == "/1.0/operations/op-1/wait") return c.wait_answer;
        return testing::async("op-1");
    });
    Client client(unixSettings(server));
    auto result = client.DoRequest("POST", {"/1.0/instances"}, nlohmann::ordered_json{{"name", "x"}});
    if (c.expected_error == nullptr) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->type, "async");  // the first answer, not the wait result
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.expected_error);
    }
    // The request, the bounded wait, and for an error envelope the look at
    // whether the operation still runs.
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/1.0/operations/op-1/wait?timeout=20");
}

INSTANTIATE_TEST_SUITE_P(
    Transport, AsyncOutcome,
    ::testing::Values(
        AsyncCase{"failure_with_err", testing::operationDone("op-1", 400, "Failure", "Instance is already running"),
                  "operation failed: Instance is already running"},
        AsyncCase{"failure_without_err", testing::operationDone("op-1", 401, "Cancelled", ""),
                  "operation failed with status: Cancelled"},
        AsyncCase{"success_even_with_err", testing::operationDone("op-1", 200, "Success", "ignored"), nullptr},
        // The wait endpoint answers HTTP 200 with an error envelope inside.
        AsyncCase{
            "wait_error_envelope",
            testing::json(
                200, R"({"type":"error","status":"","status_code":0,"error_code":404,"error":"Operation not found"})"),
            "operation wait failed: Operation not found"},
        AsyncCase{"wait_result_unreadable", testing::sync(R"("not an operation")"),
                  "could not parse operation result: cannot decode a JSON string as an operation"}),
    [](const ::testing::TestParamInfo<AsyncCase>& param_info) { return std::string(param_info.param.name); });

TEST(Transport, AsyncAnswerWithoutOperationRecord) {
    Server server([](const Request&) {
        return testing::json(202, R"({"type":"async","status":"Operation created","status_code":100,"metadata":[1]})");
    });
    Client client(unixSettings(server));
    auto result = client.DoRequest("PUT", {"/1.0/instances/x/state"});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("could not parse async operation: ")) << result.error().message();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Transport, NonJsonBodyIsReportedAsUnmarshallingFailure) {
    Server server([](const Request&) {
        return Reply{502, "<html><body>Bad Gateway</body></html>", {"Content-Type: text/html"}};
    });
    Client client(unixSettings(server));
    for (bool through_get : {false, true}) {
        Result<Envelope> result;
        std::string printed =
            printedBy([&] { result = through_get ? client.GET({"/1.0"}) : client.DoRequest("PATCH", {"/1.0"}); });
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find("parse error"), std::string::npos) << result.error().message();
        EXPECT_EQ(printed, "");  // the command layer prints the line
        EXPECT_EQ(TransportFailureLine(result.error()), "error unmarshalling response " + result.error().message());
        EXPECT_TRUE(result.error().is(ErrUnmarshalResponse));
    }
}

TEST(Transport, MissingSocketIsASendFailure) {
    std::string dir = ::testing::TempDir() + "incus-missing-socket";
    Client client(Settings{"unix", dir + "/no.socket", "http://localhost", {}, {}});
    for (bool through_get : {false, true}) {
        Result<Envelope> result;
        std::string printed = printedBy([&] {
            result = through_get ? client.GET({"/1.0/instances"}) : client.DoRequest("DELETE", {"/1.0/instances/a"});
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), std::string(through_get ? "Get \"http://localhost/1.0/instances\""
                                                                    : "Delete \"http://localhost/1.0/instances/a\"") +
                                                ": dial unix " + dir +
                                                "/no.socket: connect: No such file or directory");
        EXPECT_EQ(printed, "");
        EXPECT_EQ(TransportFailureLine(result.error()), "error sending request " + result.error().message());
        // Wrapped by a caller, the line is still found.
        EXPECT_EQ(TransportFailureLine(wrap(result.error(), "could not get odoo instance: {}", result.error())),
                  "error sending request " + result.error().message());
    }
}

TEST(Transport, BadBaseURLIsAJoinFailure) {
    Client client(Settings{"unix", "/nonexistent", "", {}, {}});
    auto result = client.GET({"/1.0"});
    ASSERT_FALSE(result);
    auto line = TransportFailureLine(result.error());
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("error joining URL path ")) << *line;
}

TEST(Transport, UnknownTypeFallsBackToDefaultClientAndConnectRefuses) {
    Server server(Server::Tcp{}, [](const Request&) { return testing::sync(R"(["/1.0/instances/a"])"); });
    Settings settings{"tcp", "/nonexistent", server.baseURL(), {}, {}};
    Client client(settings);
    EXPECT_TRUE(client.UnsupportedType());  // the command layer prints "Unsupported incus type"
    Result<Envelope> result;
    std::string printed = printedBy([&] { result = client.GET({"/1.0/instances"}); });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(printed, "");
    auto names = DecodeMetadata<std::vector<std::string>>(*result);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"/1.0/instances/a"});

    auto connection = Connect(settings);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(), "unsupported incus connection type: tcp");
}

TEST(Transport, DecodeMetadataOfAbsentMetadataIsEmpty) {
    Envelope envelope;
    envelope.type = "sync";
    auto names = DecodeMetadata<std::vector<std::string>>(envelope);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->empty());

    envelope.metadata = nlohmann::json::parse(R"({"a":1})");
    EXPECT_FALSE(DecodeMetadata<std::vector<std::string>>(envelope));
}

TEST(Transport, JoinURLEscapesWhatAPathCannotCarry) {
    auto url = JoinURL("http://localhost/base/", {"/1.0/instances/", "a b", "files"}, {{"path", "/etc/my file"}});
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, "http://localhost/base/1.0/instances/a%20b/files?path=%2fetc%2fmy+file");
}

// A name is one segment whatever it holds: a "/" or ".." in a name taken from
// a setting must never reach another instance.
TEST(Transport, NamesStayOneSegment) {
    struct Case {
        const char* name;
        const char* target;
    } cases[] = {
        {"x/../victim", "/1.0/instances/x%2F..%2Fvictim/state"},
        {"..", "/1.0/instances/%2E%2E/state"},
        {".", "/1.0/instances/%2E/state"},
        {"a?recursion=1#", "/1.0/instances/a%3Frecursion%3D1%23/state"},
        {"%2e%2e", "/1.0/instances/%252e%252e/state"},
        {"shop-1.x_y~", "/1.0/instances/shop-1.x_y~/state"},
    };
    for (const auto& c : cases) {
        auto url = JoinURL("http://localhost", {"/1.0/instances/", c.name, "state"});
        ASSERT_TRUE(url) << c.name << ": " << url.error().message();
        EXPECT_EQ(*url, std::string("http://localhost") + c.target) << c.name;
    }
    auto empty = JoinURL("http://localhost", {"/1.0/instances/", "", "state"});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "an empty name in the path of http://localhost");

    // What the daemon receives.
    Server server([](const Request&) { return testing::sync("{}"); });
    Client client(unixSettings(server));
    ASSERT_TRUE(client.DoRequest("DELETE", {"/1.0/instances/", "x/../victim"}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/1.0/instances/x%2F..%2Fvictim");
}

// --- a daemon that misbehaves in time

// Short limits, so that the tests see them pass (yet long enough for a
// loaded machine to schedule the server's thread in time).
Settings quickLimits(const std::string& socket) {
    Settings settings{"unix", socket, "http://localhost", {}, {}};
    settings.limits.connect = std::chrono::seconds(2);
    settings.limits.idle = std::chrono::seconds(1);
    settings.limits.answer = std::chrono::seconds(3);
    return settings;
}

// Reads until the client goes away.
void drain(zun::testing::Peer& peer) {
    std::string ignored;
    while (peer.readMore(ignored)) ignored.clear();
}

TEST(TransportLimits, DaemonThatAcceptsAndNeverAnswers) {
    auto server = zun::testing::Server::Unix([](zun::testing::Peer& peer) { drain(peer); });
    Client client(quickLimits(server->socketPath()));
    const auto start = std::chrono::steady_clock::now();
    auto got = client.GET({"/1.0/instances/", "shop"});
    ASSERT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(got.error().message(), "the Incus daemon at " + server->socketPath() +
                                         " did not answer GET /1.0/instances/shop (no answer for 1s)");
    auto line = TransportFailureLine(got.error());
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("error sending request the Incus daemon at ")) << *line;

    // The calls of the client library fail the same way.
    auto connected = Connect(quickLimits(server->socketPath()));
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error().message().find("did not answer GET /1.0 (no answer for 1s)"), std::string::npos)
        << connected.error().message();
}

// A chunked body that trickles a byte at a time is never idle; the whole
// exchange's limit ends it.
TEST(TransportLimits, TricklingBodyMeetsTheWholeExchangesLimit) {
    std::atomic<bool> done{false};
    auto server = zun::testing::Server::Unix([&done](zun::testing::Peer& peer) {
        zun::testing::HttpRequest request;
        if (!zun::testing::readRequest(peer, request)) return;
        if (!peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return;
        while (!done && peer.write("1\r\n \r\n")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    Client client(quickLimits(server->socketPath()));
    auto got = client.DoRequest("PUT", {"/1.0/instances/", "shop", "state"}, nlohmann::ordered_json{{"x", 1}});
    done = true;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the Incus daemon at " + server->socketPath() +
                                         " did not answer PUT /1.0/instances/shop/state (request timed out after "
                                         "3s)");
    auto line = TransportFailureLine(got.error());
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("error reading response ")) << *line;
}

// A stream (a file) has no limit as a whole, but one that stops is ended
// by the idle limit.
TEST(TransportLimits, StreamThatStopsMeetsTheIdleLimit) {
    auto server = zun::testing::Server::Unix([](zun::testing::Peer& peer) {
        zun::testing::HttpRequest request;
        if (!zun::testing::readRequest(peer, request)) return;
        if (!peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nsome of it")) return;
        drain(peer);
    });
    Client client(quickLimits(server->socketPath()));
    RawRequest request;
    request.path = {"/1.0/instances/", "shop", "files"};
    request.query = {{"path", "/etc/hosts"}};
    request.streamed = true;
    auto got = client.Raw(request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the Incus daemon at " + server->socketPath() +
                                         " did not answer GET /1.0/instances/shop/files?path=%2fetc%2fhosts (no "
                                         "answer for 1s)");
}

// The operation wait endpoint is asked for a bounded wait, and asked again
// while the operation runs on, so a long operation is no silent daemon.
TEST(TransportLimits, LongOperationIsWaitedForInBoundedWaits) {
    int waits = 0;
    Server server([&waits](const Request& request) {
        if (request.method == "POST") return testing::async("op-1");
        if (request.path() == "/1.0/operations/op-1/wait") {
            if (++waits < 3) return testing::json(200, R"({"type":"error","error":"Operation timed out"})");
            return testing::operationDone("op-1", 200, "Success", "");
        }
        if (request.path() == "/1.0/operations/op-1") {
            return testing::sync(R"({"id":"op-1","status":"Running","status_code":103,"err":""})");
        }
        return testing::sync("{}");
    });
    Client client(unixSettings(server));
    auto done = client.DoRequest("POST", {"/1.0/instances"}, nlohmann::ordered_json{{"name", "shop"}});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(waits, 3);
    for (const auto& request : server.requests()) {
        if (request.path() == "/1.0/operations/op-1/wait") {
            EXPECT_EQ(request.target, request.path() + "?timeout=20");
        }
    }

    // An operation that ended (or is gone) is not waited for again.
    Server failed([](const Request& request) {
        if (request.method == "POST") return testing::async("op-2");
        if (request.path() == "/1.0/operations/op-2/wait") {
            return testing::json(200, R"({"type":"error","error":"Failed creating instance"})");
        }
        return testing::errorEnvelope(404, "Operation not found");
    });
    Client other(unixSettings(failed));
    auto refused = other.DoRequest("POST", {"/1.0/instances"}, nlohmann::ordered_json{{"name", "shop"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "operation wait failed: Failed creating instance");
}

}  // namespace
}  // namespace zun::incus
