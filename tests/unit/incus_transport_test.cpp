// The REST transport against a small HTTP server on a unix socket: envelopes,
// operation waits, every failure path with its line (built, never printed
// here), and one kept connection for a command's requests.

#include <gtest/gtest.h>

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
    EXPECT_FALSE(done.error().is(ErrSendRequest));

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
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/1.0/operations/op-1/wait");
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
        // One line naming the daemon and the decoder's cause.
        const std::string message = result.error().message();
        EXPECT_TRUE(
            message.starts_with("cannot decode the answer of the incus daemon at " + server.socketPath() + ": "))
            << message;
        EXPECT_NE(message.find("parse error"), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(printed, "");
        EXPECT_TRUE(result.error().is(ErrUnmarshalResponse));
    }
}

TEST(Transport, MissingSocketIsASendFailure) {
    std::string dir = ::testing::TempDir() + "incus-missing-socket";
    Client client(Settings{"unix", dir + "/no.socket", "http://localhost", {}});
    for (bool through_get : {false, true}) {
        Result<Envelope> result;
        std::string printed = printedBy([&] {
            result = through_get ? client.GET({"/1.0/instances"}) : client.DoRequest("DELETE", {"/1.0/instances/a"});
        });
        ASSERT_FALSE(result);
        // One line: the daemon's socket and the cause, nothing else.
        EXPECT_EQ(result.error().message(),
                  "cannot reach the incus daemon at " + dir + "/no.socket: No such file or directory");
        EXPECT_EQ(printed, "");
        EXPECT_TRUE(result.error().is(ErrSendRequest));
    }
}

TEST(Transport, BadBaseURLIsAJoinFailure) {
    Client client(Settings{"unix", "/nonexistent", "", {}});
    auto result = client.GET({"/1.0"});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrJoinURL));
    EXPECT_TRUE(result.error().message().starts_with("error joining URL path: ")) << result.error().message();
}

TEST(Transport, UnknownTypeFallsBackToDefaultClientAndConnectRefuses) {
    Server server(Server::Tcp{}, [](const Request&) { return testing::sync(R"(["/1.0/instances/a"])"); });
    Settings settings{"tcp", "/nonexistent", server.baseURL(), {}};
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

}  // namespace
}  // namespace zun::incus
