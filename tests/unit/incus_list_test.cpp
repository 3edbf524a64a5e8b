// The ps listing against a small HTTP server on a unix socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "incus/list.hpp"
#include "incus_test_server.hpp"

namespace zun::incus {
namespace {

using testing::Reply;
using testing::Request;
using testing::Server;

using testing::unixSettings;

const char* const kListing = R"([
    {"name":"db","status":"Running"},
    {"name":"shop","status":"Running"},
    {"name":"gone","status":"Running"},
    {"name":"old","status":"Stopped"},
    {"name":"other","status":"Running"}])";

Reply daemon(const Request& request) {
    if (request.path() == "/1.0/instances") return testing::sync(kListing);
    if (request.path() == "/1.0/instances/shop/state")
        return testing::sync(R"({"status":"Running","network":{"eth0":{"addresses":[
            {"family":"inet6","address":"fe80::1"},{"family":"inet","address":"10.0.0.5"}]}}})");
    if (request.path() == "/1.0/instances/gone/state") return testing::errorEnvelope(404, "Instance not found");
    return testing::errorEnvelope(500, "unexpected request " + request.target);
}

TEST(ListInstances, OneListingThenStateOfRunningProjectsOnly) {
    Server server(daemon);
    Client client(unixSettings(server));
    auto listed = ListInstances(client, {"shop", "gone", "old", "absent"});
    ASSERT_TRUE(listed) << listed.error().message();
    // The deleted instance is left out; the daemon's order is kept.
    std::vector<Instance> expected = {{"shop", "RUNNING", "10.0.0.5"}, {"old", "STOPPED", ""}};
    EXPECT_EQ(*listed, expected);

    std::vector<std::string> targets;
    for (const Request& request : server.requests()) targets.push_back(request.target);
    // The listing goes first and alone: no daemon check before it.
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), "/1.0/instances?recursion=1");
    // The states go out in parallel, in no set order; each is asked once.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/1.0/instances/gone/state", "/1.0/instances/shop/state",
                                                 "/1.0/instances?recursion=1"}));
}

TEST(ListInstances, ClusterMembersOnlyFromAClusteredDaemon) {
    Server server([](const Request& request) {
        if (request.path() == "/1.0/instances")
            return testing::sync(R"([{"name":"shop","status":"Stopped","location":"member-a"},
                {"name":"old","status":"Stopped","location":"none"},
                {"name":"new","status":"Stopped"}])");
        return testing::errorEnvelope(500, "unexpected request " + request.target);
    });
    Client client(unixSettings(server));
    std::map<std::string, std::string> locations;
    auto listed = ListInstances(client, {"shop", "old", "new"}, &locations);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->size(), 3u);
    EXPECT_EQ(locations, (std::map<std::string, std::string>{{"shop", "member-a"}}));
}

TEST(ListInstances, NoNamesGivesNothing) {
    Server server(daemon);
    Client client(unixSettings(server));
    auto listed = ListInstances(client, {});
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->empty());
}

TEST(ListInstances, FailedListingOrStateIsAnError) {
    Server refusing([](const Request&) { return testing::errorEnvelope(403, "not authorized"); });
    Client refusingClient(unixSettings(refusing));
    auto listed = ListInstances(refusingClient, {"shop"});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "not authorized");

    Server brokenState([](const Request& request) {
        if (request.path() == "/1.0/instances") return testing::sync(kListing);
        return testing::errorEnvelope(500, "state unavailable");
    });
    Client brokenStateClient(unixSettings(brokenState));
    auto state = ListInstances(brokenStateClient, {"shop"});
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), "state unavailable");

    // No daemon at all: the listing's transport failure.
    Client absent(Settings{"unix", "/nonexistent/unix.socket", "http://localhost", {}, {}});
    auto none = ListInstances(absent, {"shop"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "cannot reach the incus daemon at /nonexistent/unix.socket: No such file or directory");
}

// A state answer far larger than any state is refused, not held: the
// parallel states share one budget, so their caps shrink as they grow in
// number.
TEST(ListInstances, OversizedStateAnswerIsRefused) {
    const std::string padding(std::size_t(5) << 20, 'x');
    Server server([&padding](const Request& request) {
        if (request.path() == "/1.0/instances") return testing::sync(R"([{"name":"shop","status":"Running"}])");
        return testing::sync(R"({"status":"Running","pad":")" + padding + R"("})");
    });
    Client client(unixSettings(server));
    auto listed = ListInstances(client, {"shop"});
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().message().find("response body larger than 4194304 bytes"), std::string::npos)
        << listed.error().message();
}

TEST(ListInstances, StateCapsShareOneBudget) {
    struct Case {
        std::size_t count;
        std::size_t cap;
    } cases[] = {
        {0, kMaxStateAnswer},    {1, kMaxStateAnswer},      {4, kMaxStateAnswer},
        {16, kStateBudget / 16}, {100, kStateBudget / 100}, {100000, kMinStateAnswer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StateAnswerCap(c.count), c.cap) << c.count;
        if (c.count > 0 && c.cap > kMinStateAnswer) {
            EXPECT_LE(StateAnswerCap(c.count) * c.count, kStateBudget);
        }
    }
}

}  // namespace
}  // namespace zun::incus
