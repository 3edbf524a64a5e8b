// What the daemon tells about itself: GET /1.0, the default profile, a
// network, a pool's space and image aliases, decoded from its answers.

#include <gtest/gtest.h>

#include "incus/server.hpp"
#include "incus_test_server.hpp"

namespace zun::incus {
namespace {

using testing::Reply;
using testing::Request;
using testing::Server;

// A daemon with one bridge, one pool and one image alias; `profile` is the
// default profile's devices.
Reply answer(const Request& request, const std::string& profile) {
    const std::string path = request.path();
    if (path == "/1.0") {
        return testing::sync(R"({"auth":"trusted","environment":{"server_version":"6.0.4","server_name":"m1",)"
                             R"("server_clustered":true,"storage":"dir"}})");
    }
    if (path == "/1.0/profiles/default") return testing::sync(R"({"name":"default","devices":)" + profile + "}");
    if (path == "/1.0/networks/br0") {
        return testing::sync(
            R"({"name":"br0","type":"bridge","managed":true,"config":{"ipv4.address":"10.1.2.1/24"}})");
    }
    if (path == "/1.0/storage-pools/fast/resources") {
        return testing::sync(R"({"space":{"used":300,"total":1000},"inodes":{"used":1,"total":2}})");
    }
    if (path == "/1.0/images/aliases/odoo-jammy") return testing::sync(R"({"name":"odoo-jammy","target":"abc"})");
    if (path == "/1.0/images/aliases/broken") return testing::errorEnvelope(500, "database locked");
    return testing::errorEnvelope(404, "Not Found");
}

Client clientOf(const Server& server) {
    return Client(Settings{"unix", server.socketPath(), "http://localhost", {}, {}});
}

TEST(Server, ReadsVersionNetworkPoolAndAliases) {
    const std::string devices =
        R"({"root":{"type":"disk","path":"/","pool":"fast"},"lan":{"type":"nic","network":"other"},)"
        R"("eth0":{"type":"nic","network":"br0","name":"eth0"}})";
    Server server([&](const Request& request) { return answer(request, devices); });
    Client client = clientOf(server);

    auto info = GetServerInfo(client);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->auth, "trusted");
    EXPECT_EQ(info->version, "6.0.4");
    EXPECT_EQ(info->serverName, "m1");
    EXPECT_TRUE(info->clustered);
    EXPECT_EQ(info->storageDriver, "dir");

    auto profile = GetDefaultProfile(client);
    ASSERT_TRUE(profile) << profile.error().message();
    // eth0 wins over another nic, whatever the order of the devices.
    EXPECT_EQ(profile->nicDevice, "eth0");
    EXPECT_EQ(profile->network, "br0");
    EXPECT_EQ(profile->rootPool, "fast");

    auto network = GetNetwork(client, "br0");
    ASSERT_TRUE(network) << network.error().message();
    EXPECT_EQ(network->type, "bridge");
    EXPECT_TRUE(network->managed);
    EXPECT_EQ(network->ipv4Address, "10.1.2.1/24");

    auto space = GetPoolSpace(client, "fast");
    ASSERT_TRUE(space) << space.error().message();
    EXPECT_EQ(space->used, 300u);
    EXPECT_EQ(space->total, 1000u);

    auto present = ImageAliasExists(client, "odoo-jammy");
    ASSERT_TRUE(present);
    EXPECT_TRUE(*present);
    auto absent = ImageAliasExists(client, "odoo-noble");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    // Only a 404 means missing: another failure is not taken for an answer.
    auto broken = ImageAliasExists(client, "broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "API error 500: database locked");
}

TEST(Server, ProfileWithoutDevicesAndMissingObjects) {
    struct Case {
        std::string devices, nic, network, pool;
    };
    const Case cases[] = {
        {"{}", "", "", ""},
        {"null", "", "", ""},
        // A nic on an unmanaged host bridge names it as its parent.
        {R"({"eth1":{"type":"nic","nictype":"bridged","parent":"lxdbr9"}})", "eth1", "lxdbr9", ""},
        // A disk elsewhere than "/" is not the root disk.
        {R"({"data":{"type":"disk","path":"/srv","pool":"slow"}})", "", "", ""},
    };
    for (const auto& c : cases) {
        Server server([&](const Request& request) { return answer(request, c.devices); });
        Client client = clientOf(server);
        auto profile = GetDefaultProfile(client);
        ASSERT_TRUE(profile) << c.devices << ": " << profile.error().message();
        EXPECT_EQ(profile->nicDevice, c.nic) << c.devices;
        EXPECT_EQ(profile->network, c.network) << c.devices;
        EXPECT_EQ(profile->rootPool, c.pool) << c.devices;
    }
    Server server([](const Request& request) { return answer(request, "{}"); });
    Client client = clientOf(server);
    auto network = GetNetwork(client, "nosuch");
    ASSERT_FALSE(network);
    EXPECT_NE(network.error().message().find("Not Found"), std::string::npos) << network.error().message();
    EXPECT_FALSE(GetPoolSpace(client, "nosuch"));
}

TEST(Server, UnreachableDaemonIsAnError) {
    Client client(Settings{"unix", "/nonexistent/zun-test/unix.socket", "http://localhost", {}, {}});
    auto info = GetServerInfo(client);
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().message().find("/nonexistent/zun-test/unix.socket"), std::string::npos)
        << info.error().message();
}

}  // namespace
}  // namespace zun::incus
