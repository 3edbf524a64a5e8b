// Instance lookups, state changes, creation, devices, the ID map, files and
// account lookups, against a small HTTP server on a unix socket.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "incus/instance.hpp"
#include "incus_test_server.hpp"

namespace zun::incus {
namespace {

using testing::Reply;
using testing::Request;
using testing::Server;

using testing::unixSettings;

constexpr auto kWait = std::chrono::seconds(300);

// The events of a state change written down as the command layer prints them.
StateEvents recordInto(std::string& log) {
    StateEvents events;
    events.waiting = [&log](const std::string& name, std::string_view target) {
        log += "Waiting for instance " + name + " to be " + std::string(target) + "\n";
    };
    events.forcing = [&log](const std::string& name, const Error& cause) {
        log += name + " did not shut down cleanly (" + cause.message() + "), forcing it\n";
    };
    events.done = [&log](const std::string& name, std::string_view done) {
        log += name + " " + std::string(done) + "\n";
    };
    return events;
}

std::string stateJSON(const std::string& status, const std::string& network) {
    return R"({"status":")" + status + R"(","status_code":103,"network":)" + network + "}";
}

TEST(GetInstance, AddressIsTheLastInetOfEth0) {
    struct Case {
        const char* network;
        const char* ip4;
    };
    const Case cases[] = {
        {R"({"eth0":{"addresses":[{"family":"inet","address":"10.0.0.2"},{"family":"inet6","address":"fd00::2"},)"
         R"({"family":"inet","address":"10.0.0.3"}]},"lo":{"addresses":[{"family":"inet","address":"127.0.0.1"}]}})",
         "10.0.0.3"},
        {R"({"eth0":{"addresses":[{"family":"inet6","address":"fd00::2"}]}})", ""},
        {R"({"eth1":{"addresses":[{"family":"inet","address":"10.0.0.9"}]}})", ""},
        {"null", ""},
    };
    for (const auto& c : cases) {
        Server server([&c](const Request&) { return testing::sync(stateJSON("Running", c.network)); });
        Client client(unixSettings(server));
        auto instance = GetInstance(client, "shop");
        ASSERT_TRUE(instance) << instance.error().message();
        EXPECT_EQ(*instance, (Instance{"shop", "RUNNING", c.ip4})) << c.network;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/1.0/instances/shop/state");
    }
}

TEST(GetInstance, UnknownNameIsNotFound) {
    Server server([](const Request&) { return testing::errorEnvelope(404, "Instance not found"); });
    Client client(unixSettings(server));
    auto instance = GetInstance(client, "ghost");
    ASSERT_FALSE(instance);
    EXPECT_EQ(instance.error().message(), "instance ghost not found: Instance not found");
    EXPECT_TRUE(instance.error().is(ErrInstanceNotFound));

    // Refused for another reason, the instance may well exist.
    Server refused([](const Request&) { return testing::errorEnvelope(403, "not authorized"); });
    Client other(unixSettings(refused));
    auto forbidden = GetInstance(other, "ghost");
    ASSERT_FALSE(forbidden);
    EXPECT_FALSE(forbidden.error().is(ErrInstanceNotFound));
}

// A daemon whose one instance changes state when told to; `gets_address`
// decides whether a running instance ever shows an IPv4 address.
struct FakeInstance {
    std::string status = "Stopped";
    bool gets_address = true;

    Reply answer(const Request& request) {
        if (request.method == "PUT" && request.path() == "/1.0/instances/shop/state") {
            status = request.body.find("\"stop\"") != std::string::npos ? "Stopped" : "Running";
            return testing::async("op-7");
        }
        if (request.path() == "/1.0/operations/op-7/wait") return testing::operationDone("op-7", 200, "Success", "");
        if (request.path() == "/1.0/instances/shop/state") {
            bool address = status == "Running" && gets_address;
            return testing::sync(stateJSON(
                status, address ? R"({"eth0":{"addresses":[{"family":"inet","address":"10.1.1.5"}]}})" : "null"));
        }
        return testing::errorEnvelope(404, "not found");
    }
};

TEST(SetState, SendsTheStateChangeAndWaitsForAddress) {
    FakeInstance fake;
    Server server([&fake](const Request& request) { return fake.answer(request); });
    Client client(unixSettings(server));
    Instance instance{"shop", "STOPPED", ""};
    std::string printed;
    ::testing::internal::CaptureStderr();
    auto done = instance.SetState(client, "start", kWait, recordInto(printed));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing printed by the library
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(printed, "Waiting for instance shop to be RUNNING\nshop started\n");
    auto requests = server.requests();
    auto put = std::find_if(requests.begin(), requests.end(), [](const Request& r) { return r.method == "PUT"; });
    ASSERT_NE(put, requests.end());
    EXPECT_EQ(put->body, R"({"action":"start","timeout":0,"force":false,"stateful":false})");
    EXPECT_EQ(put->header("content-type"), "application/json");
    EXPECT_EQ(instance.State, "STOPPED");  // the caller looks the instance up again
}

// A stop asks for a clean shutdown; only when the daemon cannot finish it in
// time is the instance forced, with a warning.
TEST(SetState, StopShutsDownCleanlyAndForcesOnlyWhenThatFails) {
    for (bool shutdown_times_out : {false, true}) {
        FakeInstance fake;
        fake.status = "Running";
        Server server([&fake, shutdown_times_out](const Request& request) {
            bool clean = request.body.find("\"force\":false") != std::string::npos;
            if (request.method == "PUT" && clean && shutdown_times_out) return testing::async("op-8");
            if (request.path() == "/1.0/operations/op-8/wait") {
                return testing::operationDone("op-8", 400, "Failure", "Instance shutdown timed out");
            }
            return fake.answer(request);
        });
        Client client(unixSettings(server));
        Instance instance{"shop", "RUNNING", "10.1.1.5"};
        std::string printed;
        auto done = instance.SetState(client, "stop", kWait, recordInto(printed));
        ASSERT_TRUE(done) << done.error().message();
        std::vector<std::string> bodies;
        for (const Request& r : server.requests())
            if (r.method == "PUT") bodies.push_back(r.body);
        if (!shutdown_times_out) {
            EXPECT_EQ(bodies,
                      std::vector<std::string>{R"({"action":"stop","timeout":30,"force":false,"stateful":false})"});
            EXPECT_EQ(printed.find("forcing"), std::string::npos) << printed;
        } else {
            ASSERT_EQ(bodies.size(), 2u);
            EXPECT_EQ(bodies[1], R"({"action":"stop","timeout":-1,"force":true,"stateful":false})");
            EXPECT_NE(printed.find("shop did not shut down cleanly (operation failed: Instance shutdown timed out), "
                                   "forcing it"),
                      std::string::npos)
                << printed;
        }
    }
}

TEST(SetState, NothingToDoWhenAlreadyThereExceptRestart) {
    FakeInstance fake;
    fake.status = "Running";
    Server server([&fake](const Request& request) { return fake.answer(request); });
    Client client(unixSettings(server));
    Instance instance{"shop", "", ""};
    std::string printed;
    ASSERT_TRUE(instance.SetState(client, "start", kWait, recordInto(printed)));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(instance.State, "RUNNING");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");

    ASSERT_TRUE(instance.SetState(client, "restart", kWait, recordInto(printed)));
    EXPECT_EQ(printed, "Waiting for instance shop to be RUNNING\nshop restarted\n");
    // No lookup first: the event stream is asked for, then the state is put.
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].path(), "/1.0/events");
    EXPECT_EQ(requests[2].method, "PUT");
}

// Started elsewhere, or by a start cut short: running already, the address
// still to come. The start waits for it without sending anything.
TEST(SetState, StartOfARunningInstanceWithoutAddressWaitsForIt) {
    for (const bool arrives : {true, false}) {
        int lookups = 0;
        Server server([&](const Request& request) {
            if (request.path() != "/1.0/instances/shop/state") return testing::errorEnvelope(404, "not found");
            const bool address = arrives && ++lookups > 2;
            return testing::sync(stateJSON(
                "Running", address ? R"({"eth0":{"addresses":[{"family":"inet","address":"10.1.1.5"}]}})" : "null"));
        });
        Client client(unixSettings(server));
        Instance instance{"shop", "", ""};
        std::string printed;
        auto done =
            instance.SetState(client, "start", arrives ? kWait : std::chrono::milliseconds(300), recordInto(printed));
        EXPECT_EQ(bool(done), arrives) << (done ? "" : done.error().message());
        EXPECT_TRUE(printed.starts_with("Waiting for instance shop to be RUNNING\n")) << printed;
        for (const auto& request : server.requests()) EXPECT_EQ(request.method, "GET") << request.target;
    }
}

TEST(SetState, UnknownActionSendsNothing) {
    Server server([](const Request&) { return testing::sync("{}"); });
    Client client(unixSettings(server));
    Instance instance{"shop", "", ""};
    for (const char* action : {"Start", "START", "starting", "kill"}) {
        auto done = instance.SetState(client, action, kWait);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), std::string("unsupported state action: ") + action);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(SetState, FailedOperationNamesTheInstance) {
    Server server([](const Request& request) {
        if (request.method == "PUT") return testing::async("op-9");
        if (request.path() == "/1.0/operations/op-9/wait") {
            return testing::operationDone("op-9", 400, "Failure", "Instance is already running");
        }
        return testing::sync(stateJSON("Stopped", "null"));
    });
    Client client(unixSettings(server));
    Instance instance{"shop", "", ""};
    auto done = instance.SetState(client, "start", kWait);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "could not set state for shop: operation failed: Instance is already running");
}

TEST(WaitForInstance, GivesUpAfterTheTimeoutNamingInstanceAndState) {
    FakeInstance fake;
    fake.status = "Running";
    fake.gets_address = false;  // never obtains an IPv4 address
    Server server([&fake](const Request& request) { return fake.answer(request); });
    Client client(unixSettings(server));
    Instance instance{"shop", "", ""};
    auto started = std::chrono::steady_clock::now();
    auto waited = instance.WaitForInstance(client, "RUNNING", true, std::chrono::milliseconds(400));
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(waited);
    const std::string& text = waited.error().message();
    EXPECT_TRUE(text.starts_with("instance shop did not become RUNNING with an IPv4 address within 0.")) << text;
    EXPECT_NE(text.find("last seen: RUNNING, no IPv4 address"), std::string::npos) << text;
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    // Polled about every 100 ms, not every 500 ms.
    EXPECT_GE(server.requests().size(), 3u);
}

TEST(WaitForInstance, SetStatePassesItsBoundOn) {
    FakeInstance fake;
    fake.gets_address = false;
    Server server([&fake](const Request& request) { return fake.answer(request); });
    Client client(unixSettings(server));
    Instance instance{"shop", "", ""};
    auto done = instance.SetState(client, "start", std::chrono::seconds(1));
    ASSERT_FALSE(done);
    EXPECT_TRUE(
        done.error().message().starts_with("instance shop did not become RUNNING with an IPv4 address within 1."))
        << done.error().message();
}

TEST(Create, BodyCarriesLimitsOnlyWhenGiven) {
    struct Case {
        std::int64_t cpu;
        const char* memory;
        const char* config;
    };
    const Case cases[] = {
        {0, "", "{}"},
        {25, "4GiB", R"({"limits.cpu.allowance":"25%","limits.memory":"4GiB"})"},
    };
    for (const auto& c : cases) {
        Server server([](const Request& request) {
            if (request.path() == "/1.0/instances/shop") return testing::errorEnvelope(404, "Instance not found");
            if (request.path() == "/1.0/images/aliases/odoo-noble") return testing::sync(R"({"target":"abc"})");
            if (request.path() == "/1.0/operations/op-c/wait")
                return testing::operationDone("op-c", 200, "Success", "");
            return testing::async("op-c");
        });
        Client client(unixSettings(server));
        auto created = Create(client, "odoo-noble", "shop", c.cpu, c.memory);
        ASSERT_TRUE(created) << created.error().message();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[2].method, "POST");
        EXPECT_EQ(requests[2].target, "/1.0/instances");
        EXPECT_EQ(requests[2].body,
                  std::string(R"({"name":"shop","source":{"type":"image","alias":"odoo-noble"},"config":)") + c.config +
                      R"(,"start":false})");
    }
}

TEST(Create, ExistingInstanceAndUnknownAlias) {
    Server exists([](const Request&) { return testing::sync(R"({"name":"shop"})"); });
    Client exists_client(unixSettings(exists));
    auto created = Create(exists_client, "odoo-noble", "shop", 0, "");
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is(ErrInstanceExists));
    EXPECT_EQ(exists.requests().size(), 1u);  // the alias is not even looked up

    Server no_image([](const Request&) { return testing::errorEnvelope(404, "not found"); });
    Client no_image_client(unixSettings(no_image));
    created = Create(no_image_client, "odoo-jammy", "shop", 0, "");
    ASSERT_FALSE(created);
    EXPECT_EQ(
        created.error().message(),
        R"(image "odoo-jammy" not found: build it with zun image build odoo-jammy (or download it with zun baseupdate))");

    // Only a 404 means the image is missing: another answer is reported as it is ...
    Server broken([](const Request& request) {
        if (request.path() == "/1.0/instances/shop") return testing::errorEnvelope(404, "Instance not found");
        return testing::errorEnvelope(500, "database is locked");
    });
    Client broken_client(unixSettings(broken));
    created = Create(broken_client, "odoo-jammy", "shop", 0, "");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "API error 500: database is locked");

    // ... and so is an unreachable daemon (it used to read "image not found").
    Client down(Settings{"unix", broken.dir() + "/gone.socket", "http://localhost", {}, {}});
    created = Create(down, "odoo-jammy", "shop", 0, "");
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is(ErrSendRequest)) << created.error().message();
    EXPECT_EQ(created.error().message(),
              "cannot reach the incus daemon at " + broken.dir() + "/gone.socket: No such file or directory");
}

TEST(Delete, MissingInstanceIsNotFound) {
    Server server([](const Request&) { return testing::errorEnvelope(404, "Instance not found"); });
    Client client(unixSettings(server));
    auto deleted = Delete(client, "shop");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().is(ErrInstanceNotFound));
    EXPECT_EQ(server.requests().size(), 1u);
}

// A forced stop (for an instance about to be deleted) is one forced request.
TEST(SetState, ForcedStopSkipsTheCleanShutdown) {
    FakeInstance fake;
    fake.status = "Running";
    Server server([&fake](const Request& request) { return fake.answer(request); });
    Client client(unixSettings(server));
    Instance instance{"shop", "RUNNING", "10.1.1.5"};
    std::string printed;
    ASSERT_TRUE(instance.SetState(client, "stop", kWait, recordInto(printed), Shutdown::Forced));
    std::vector<std::string> bodies;
    for (const Request& r : server.requests())
        if (r.method == "PUT") bodies.push_back(r.body);
    EXPECT_EQ(bodies, std::vector<std::string>{R"({"action":"stop","timeout":-1,"force":true,"stateful":false})"});
    EXPECT_EQ(printed, "Waiting for instance shop to be STOPPED\nshop stopped\n");
}

// The old database server: renamed, deleted without waiting, awaited later.
TEST(DeleteInBackground, RenameDeleteAndAwait) {
    struct Case {
        bool gone;           // the daemon no longer knows the instance when awaited
        int operation_code;  // what the operation's wait endpoint says
        const char* error;   // nullptr: success
        std::size_t waits;   // requests to the wait endpoint
    };
    const Case cases[] = {
        {true, 200, nullptr, 0},
        {false, 200, nullptr, 1},
        {false, 400, "operation failed: disk busy", 1},
    };
    for (const auto& c : cases) {
        Server server([&c](const Request& request) {
            if (request.method == "POST") return testing::async("op-r");
            if (request.path() == "/1.0/operations/op-r/wait")
                return testing::operationDone("op-r", 200, "Success", "");
            if (request.method == "DELETE") return testing::async("op-d");
            if (request.path() == "/1.0/operations/op-d/wait") {
                return testing::operationDone("op-d", c.operation_code, c.operation_code == 200 ? "Success" : "Failure",
                                              c.operation_code == 200 ? "" : "disk busy");
            }
            if (c.gone) return testing::errorEnvelope(404, "Instance not found");
            return testing::sync(R"({"name":"db-old-1"})");
        });
        Client client(unixSettings(server));
        ASSERT_TRUE(Rename(client, "db", "db-old-1"));
        auto deletion = DeleteInBackground(client, "db-old-1");
        ASSERT_TRUE(deletion) << deletion.error().message();
        EXPECT_EQ(deletion->id, "op-d");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].target, "/1.0/instances/db");
        EXPECT_EQ(requests[0].body, R"({"name":"db-old-1"})");
        EXPECT_EQ(requests[2].method, "DELETE");  // not waited for
        EXPECT_EQ(requests[2].target, "/1.0/instances/db-old-1");

        auto awaited = AwaitDeletion(client, "db-old-1", *deletion);
        if (c.error == nullptr) {
            EXPECT_TRUE(awaited) << awaited.error().message();
        } else {
            ASSERT_FALSE(awaited);
            EXPECT_EQ(awaited.error().message(), c.error);
        }
        std::size_t waits = 0;
        for (const Request& r : server.requests()) waits += r.path() == "/1.0/operations/op-d/wait";
        EXPECT_EQ(waits, c.waits);
    }
}

TEST(Devices, MountAndIdmapSendOnlyTheirMember) {
    Server server([](const Request&) { return testing::sync("{}"); });
    Client client(unixSettings(server));
    Instance instance{"shop", "STOPPED", ""};
    ASSERT_TRUE(instance.Mount(client, "other", "addons", "/home/u/odoo/shop/addons", "/opt/odoo/addons"));
    ASSERT_TRUE(instance.SetIdmap(client, "both " + std::to_string(::getuid()) + " 1001"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].target, "/1.0/instances/other");
    EXPECT_EQ(
        requests[0].body,
        R"({"devices":{"addons":{"type":"disk","source":"/home/u/odoo/shop/addons","path":"/opt/odoo/addons"}}})");
    EXPECT_EQ(requests[1].target, "/1.0/instances/shop");
    EXPECT_EQ(requests[1].body, R"({"config":{"raw.idmap":"both )" + std::to_string(::getuid()) + R"( 1001"}})");
}

TEST(Devices, FailedMountIsWrapped) {
    Server server([](const Request&) { return testing::errorEnvelope(400, "Invalid devices"); });
    Client client(unixSettings(server));
    Instance instance{"shop", "", ""};
    ::testing::internal::CaptureStderr();
    auto mounted = instance.Mount(client, "shop", "conf", "/x", "/opt/odoo/conf");
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().message(), "could not set mount: API error 400: Invalid devices");
    EXPECT_EQ(printed, "");  // the command layer prints it
}

const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "odoo2:x:1002:1002::/home/odoo2:/bin/sh\n"
    "odoo:x:1001:1001:Odoo:/opt/odoo:/bin/bash\n"
    "broken:x:1\n";

Server accountsServer() {
    return Server([](const Request& request) {
        if (request.target == "/1.0") return testing::sync(R"({"api_version":"1.0"})");
        if (request.target == "/1.0/instances/shop/files?path=%2fetc%2fpasswd") return Reply{200, kPasswd, {}};
        if (request.target == "/1.0/instances/shop/files?path=%2fetc%2fgroup") {
            return Reply{200, "  odoo2:x:1002:\nodoo:x:1001:alice,bob\n\n", {}};
        }
        return testing::errorEnvelope(404, "Not Found");
    });
}

TEST(Accounts, UserMatchesTheWholeFirstField) {
    Server server = accountsServer();
    Client client(unixSettings(server));
    Instance instance{"shop", "", ""};
    auto user = instance.GetUser(client, "odoo");
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->Username, "odoo");
    EXPECT_EQ(user->Uid, "1001");
    EXPECT_EQ(user->Home, "/opt/odoo");
    EXPECT_EQ(user->Shell, "/bin/bash");

    // A name the file does not list is told apart from an entry it cannot read.
    for (const char* name : {"odo", "", "nobody"}) {
        auto missing = instance.GetUser(client, name);
        ASSERT_FALSE(missing) << name;
        EXPECT_EQ(missing.error().message(), std::string("no user ") + name + " in /etc/passwd");
        EXPECT_TRUE(missing.error().is(ErrNoSuchUser)) << name;
    }
    auto broken = instance.GetUser(client, "broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "could not parse user broken");
    EXPECT_FALSE(broken.error().is(ErrNoSuchUser));
}

TEST(Accounts, MissingPasswdNamesThePath) {
    Server server = accountsServer();
    Client client(unixSettings(server));
    Instance instance{"ghost", "", ""};
    auto user = instance.GetUser(client, "odoo");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "could not pull /etc/passwd: could not pull file /etc/passwd: Not Found");
}

TEST(Files, PushSendsRawBytesWithOctalModeAndOwner) {
    Server server([](const Request&) { return testing::sync("{}"); });
    Client client(unixSettings(server));
    Instance instance{"shop", "", ""};
    std::string key = "ssh-ed25519 AAAA user@host\n";
    ASSERT_TRUE(instance.PushFile(client, "/opt/odoo/.ssh/authorized_keys", key, 1001, 1002, 0600));
    ASSERT_TRUE(instance.DeleteFile(client, "/tmp/empty"));
    auto requests = server.apiRequests();
    ASSERT_EQ(requests.size(), 2u);
    const Request& push = requests[0];
    EXPECT_EQ(push.method, "POST");
    EXPECT_EQ(push.target, "/1.0/instances/shop/files?path=%2fopt%2fodoo%2f.ssh%2fauthorized_keys");
    EXPECT_EQ(push.header("content-type"), "application/octet-stream");
    EXPECT_EQ(push.header("x-incus-uid"), "1001");
    EXPECT_EQ(push.header("x-incus-gid"), "1002");
    EXPECT_EQ(push.header("x-incus-mode"), "0600");
    EXPECT_EQ(push.header("x-incus-type"), "file");
    EXPECT_EQ(push.header("x-incus-write"), "overwrite");
    EXPECT_EQ(push.body, key);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].target, "/1.0/instances/shop/files?path=%2ftmp%2fempty");
}

TEST(Files, FailuresNameThePath) {
    Server server([](const Request& request) {
        if (request.target == "/1.0") return testing::sync("{}");
        return testing::errorEnvelope(404, "Not Found");
    });
    Client client(unixSettings(server));
    Instance instance{"shop", "", ""};
    auto pulled = instance.PullFile(client, "/nope");
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message(), "could not pull file /nope: Not Found");
    auto pushed = instance.PushFile(client, "/no/dir/f", "x", 0, 0, 0600);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), "could not push file /no/dir/f: Not Found");
    auto deleted = instance.DeleteFile(client, "/nope");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "could not delete file /nope: Not Found");

    Client bad(Settings{"ssh", "/x", "http://localhost", {}, {}});
    auto refused = instance.PullFile(bad, "/etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "could not connect to incus: unsupported incus connection type: ssh");

    // Connecting asks the daemon first, so a missing socket fails there.
    Client gone(Settings{"unix", server.dir() + "/gone.socket", "http://localhost", {}, {}});
    auto unreachable = instance.PushFile(gone, "/f", "x", 0, 0, 0600);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "could not connect to incus: cannot reach the incus daemon at " +
                                                 server.dir() + "/gone.socket: No such file or directory");
}

// GetState asks the daemon the client is connected to, in one request.
TEST(GetState, IsTheDaemonsStatusUpperCased) {
    Server server([](const Request& request) {
        if (request.path() == "/1.0/instances/shop/state") return testing::sync(stateJSON("Frozen", "null"));
        return testing::errorEnvelope(404, "Instance not found");
    });
    Client client(unixSettings(server));
    EXPECT_EQ((Instance{"shop", "", ""}).GetState(client), "FROZEN");
    auto failed = (Instance{"sho", "", ""}).GetState(client);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "instance sho not found: Instance not found");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/1.0/instances/shop/state");
}

// --- the end of a state change on the event stream

std::string operationEvent(const std::string& id, int code, const std::string& status, const std::string& err) {
    return R"({"type":"operation","timestamp":"2026-01-01T00:00:00Z","metadata":{"id":")" + id +
           R"(","class":"task","status":")" + status + R"(","status_code":)" + std::to_string(code) + R"(,"err":")" +
           err + R"("}})";
}

// A daemon with an event stream: the PUT's operation ends with `final`
// (after unrelated events and a running one); the stream is closed instead
// when `final` is empty. The wait endpoint answers success.
struct EventDaemon {
    FakeInstance fake;
    std::string final;
    Server* server = nullptr;

    Reply answer(const Request& request) {
        if (request.method == "PUT") {
            auto reply = fake.answer(request);
            server->Emit(operationEvent("op-other", 200, "Success", ""));
            server->Emit(R"({"type":"lifecycle","metadata":{"action":"instance-started"}})");
            server->Emit(operationEvent("op-7", 103, "Running", ""));
            if (final.empty()) {
                server->CloseEvents();
            } else {
                server->Emit(final);
            }
            return reply;
        }
        return fake.answer(request);
    }
};

TEST(SetState, WaitsForTheOperationOnTheEventStreamOpenedBeforeTheRequest) {
    struct Case {
        std::string final;
        const char* error;  // nullptr: success
        bool asks_wait_endpoint;
    };
    const Case cases[] = {
        {operationEvent("op-7", 200, "Success", ""), nullptr, false},
        {operationEvent("op-7", 400, "Failure", "Instance is already running"),
         "could not set state for shop: operation failed: Instance is already running", false},
        {operationEvent("op-7", 401, "Cancelled", ""),
         "could not set state for shop: operation failed with status: Cancelled", false},
        {"", nullptr, true},  // the stream broke: the wait endpoint serves
    };
    for (const auto& c : cases) {
        EventDaemon daemon;
        daemon.final = c.final;
        Server server([&daemon](const Request& request) { return daemon.answer(request); });
        daemon.server = &server;
        server.EnableEvents();
        Client client(unixSettings(server));
        Instance instance{"shop", "STOPPED", ""};
        auto done = instance.SetState(client, "start", kWait);
        if (c.error == nullptr) {
            ASSERT_TRUE(done) << done.error().message();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), c.error);
        }
        auto requests = server.requests();
        auto at = [&requests](const std::string& path, const char* method) {
            return std::find_if(requests.begin(), requests.end(),
                                [&](const Request& r) { return r.path() == path && r.method == method; }) -
                   requests.begin();
        };
        auto events = at("/1.0/events", "GET");
        ASSERT_LT(events, static_cast<long>(requests.size())) << c.final;
        EXPECT_EQ(requests[events].target, "/1.0/events?type=operation");
        EXPECT_LT(events, at("/1.0/instances/shop/state", "PUT")) << "the stream must be open before the request";
        bool waited = at("/1.0/operations/op-7/wait", "GET") < static_cast<long>(requests.size());
        EXPECT_EQ(waited, c.asks_wait_endpoint) << c.final;
    }
}

TEST(InstanceName, TheDaemonsRule) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"shop", true},    {"shop-17", true},
        {"S1", true},      {std::string(63, 'a'), true},
        {"", false},       {std::string(64, 'a'), false},
        {"1shop", false},  {"-shop", false},
        {"shop-", false},  {"x/../victim", false},
        {"sh_op", false},  {"sh.op", false},
        {"shop\n", false}, {"shöp", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValidInstanceName(c.name), c.valid) << c.name;
        EXPECT_EQ(static_cast<bool>(CheckInstanceName(c.name, "database.host in zun.yaml")), c.valid) << c.name;
    }
    auto refused = CheckInstanceName("x/../victim", "database.host in zun.yaml");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(
        "database.host in zun.yaml: \"x/../victim\" is not a valid instance name"))
        << refused.error().message();
}

}  // namespace
}  // namespace zun::incus
