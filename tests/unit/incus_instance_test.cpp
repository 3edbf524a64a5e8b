// Instance lookups, state changes, creation, devices, the ID map, files and
// account lookups, against a small HTTP server on a unix socket.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "incus/instance.hpp"
#include "incus_test_server.hpp"

namespace zun::incus {
namespace {

using testing::Reply;
using testing::Request;
using testing::Server;

config::ZunIncus unixSettings(const Server& server) {
    return config::ZunIncus{server.socketPath(), "unix", "http://localhost", 25, "2GiB"};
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
        auto instance = GetInstance(unixSettings(server), "shop");
        ASSERT_TRUE(instance) << instance.error().message();
        EXPECT_EQ(*instance, (Instance{"shop", "RUNNING", c.ip4})) << c.network;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/1.0/instances/shop/state");
    }
}

TEST(GetInstance, UnknownNameIsNotFound) {
    Server server([](const Request&) { return testing::errorEnvelope(404, "Instance not found"); });
    auto instance = GetInstance(unixSettings(server), "ghost");
    ASSERT_FALSE(instance);
    EXPECT_EQ(instance.error().message(), "instance ghost not found: Instance not found");
}

TEST(GetInstances, ListsInDaemonOrderAndStopsAtFirstFailure) {
    Server server([](const Request& request) {
        if (request.path() == "/1.0/instances") {
            return testing::sync(R"(["/1.0/instances/zeta","/1.0/instances/alpha","/1.0/instances/gone"])");
        }
        if (request.path() == "/1.0/instances/gone/state") return testing::errorEnvelope(404, "Instance not found");
        return testing::sync(stateJSON("Stopped", "null"));
    });
    std::vector<Instance> partial;
    auto all = GetInstances(unixSettings(server), &partial);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "instance gone not found: Instance not found");
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0].Name, "zeta");
    EXPECT_EQ(partial[1].Name, "alpha");
    EXPECT_EQ(partial[1].State, "STOPPED");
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
    Instance instance{"shop", "STOPPED", ""};
    ::testing::internal::CaptureStderr();
    auto done = instance.SetState(unixSettings(server), "start");
    std::string printed = ::testing::internal::GetCapturedStderr();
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
        Instance instance{"shop", "RUNNING", "10.1.1.5"};
        ::testing::internal::CaptureStderr();
        auto done = instance.SetState(unixSettings(server), "stop");
        std::string printed = ::testing::internal::GetCapturedStderr();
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
    Instance instance{"shop", "", ""};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(instance.SetState(unixSettings(server), "start"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(instance.State, "RUNNING");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(instance.SetState(unixSettings(server), "restart"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Waiting for instance shop to be RUNNING\nshop restarted\n");
    EXPECT_EQ(server.requests()[1].method, "PUT");
}

TEST(SetState, UnknownActionSendsNothing) {
    Server server([](const Request&) { return testing::sync("{}"); });
    Instance instance{"shop", "", ""};
    for (const char* action : {"Start", "START", "starting", "kill"}) {
        auto done = instance.SetState(unixSettings(server), action);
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
    Instance instance{"shop", "", ""};
    auto done = instance.SetState(unixSettings(server), "start");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "could not set state for shop: operation failed: Instance is already running");
}

TEST(WaitForInstance, GivesUpAfterTheTimeoutNamingInstanceAndState) {
    FakeInstance fake;
    fake.status = "Running";
    fake.gets_address = false;  // never obtains an IPv4 address
    Server server([&fake](const Request& request) { return fake.answer(request); });
    Instance instance{"shop", "", ""};
    auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    auto waited = instance.WaitForInstance(unixSettings(server), "RUNNING", true, std::chrono::milliseconds(400));
    ::testing::internal::GetCapturedStderr();
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(waited);
    const std::string& text = waited.error().message();
    EXPECT_TRUE(text.starts_with("instance shop did not become RUNNING with an IPv4 address within 0.")) << text;
    EXPECT_NE(text.find("last seen: RUNNING, no IPv4 address"), std::string::npos) << text;
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    // Polled about every 100 ms, not every 500 ms.
    EXPECT_GE(server.requests().size(), 3u);
}

TEST(WaitForInstance, SetStatePassesTheBoundOnFromTheEnvironment) {
    FakeInstance fake;
    fake.gets_address = false;
    Server server([&fake](const Request& request) { return fake.answer(request); });
    ::setenv("ZUN_WAIT_TIMEOUT", "1", 1);
    Instance instance{"shop", "", ""};
    ::testing::internal::CaptureStderr();
    auto done = instance.SetState(unixSettings(server), "start");
    ::testing::internal::GetCapturedStderr();
    ::unsetenv("ZUN_WAIT_TIMEOUT");
    ASSERT_FALSE(done);
    EXPECT_TRUE(
        done.error().message().starts_with("instance shop did not become RUNNING with an IPv4 address within 1."))
        << done.error().message();
    Error reported = [&] {
        ::testing::internal::CaptureStderr();
        Error e = ReportSetStateError(done.error());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "could not set instance state: " + done.error().message() + "\n");
        return e;
    }();
    EXPECT_EQ(reported.message(), "could not set instance state " + done.error().message());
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
        auto created = Create(unixSettings(server), "odoo-noble", "shop", c.cpu, c.memory);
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
    auto created = Create(unixSettings(exists), "odoo-noble", "shop", 0, "");
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is(ErrInstanceExists));
    EXPECT_EQ(exists.requests().size(), 1u);  // the alias is not even looked up

    Server no_image([](const Request&) { return testing::errorEnvelope(404, "not found"); });
    created = Create(unixSettings(no_image), "odoo-jammy", "shop", 0, "");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), R"(image "odoo-jammy" not found, please download it first (zun baseupdate))");
}

TEST(Delete, MissingInstanceIsNotFound) {
    Server server([](const Request&) { return testing::errorEnvelope(404, "Instance not found"); });
    auto deleted = Delete(unixSettings(server), "shop");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().is(ErrInstanceNotFound));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Devices, MountAndIdmapSendOnlyTheirMember) {
    Server server([](const Request&) { return testing::sync("{}"); });
    Instance instance{"shop", "STOPPED", ""};
    ASSERT_TRUE(
        instance.Mount(unixSettings(server), "other", "addons", "/home/u/odoo/shop/addons", "/opt/odoo/addons"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(instance.Idmap(unixSettings(server)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "setting idmap for instance shop\n");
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

TEST(Devices, FailedMountIsPrintedAndWrapped) {
    Server server([](const Request&) { return testing::errorEnvelope(400, "Invalid devices"); });
    Instance instance{"shop", "", ""};
    ::testing::internal::CaptureStderr();
    auto mounted = instance.Mount(unixSettings(server), "shop", "conf", "/x", "/opt/odoo/conf");
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().message(), "could not set mount: API error 0: Invalid devices");
    EXPECT_EQ(printed, "could not set mount: API error 0: Invalid devices\n");
}

// A project directory with conf/zuns.yaml of `version`, made the working
// directory for the test's lifetime.
class ProjectDir {
public:
    explicit ProjectDir(const std::string& version) {
        root_ = ::testing::TempDir() + "incus-mounts-" + std::to_string(::getpid());
        project_ = root_ + "/odoo/shop";
        repo_ = root_ + "/repos";
        std::filesystem::create_directories(project_ + "/conf");
        std::ofstream(project_ + "/conf/zuns.yaml") << "project:\n    name: shop\nodoo:\n    edition: community\n"
                                                    << "    version: \"" << version << "\"\n";
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(project_);
        ::setenv("PWD", project_.c_str(), 1);
    }
    ~ProjectDir() {
        std::filesystem::current_path(old_cwd_);
        ::setenv("PWD", old_cwd_.c_str(), 1);
        std::filesystem::remove_all(root_);
    }
    const std::string& project() const { return project_; }
    const std::string& repo() const { return repo_; }

private:
    std::string root_, project_, repo_;
    std::filesystem::path old_cwd_;
};

TEST(Mounts, ProjectDirectoriesThenCheckoutsInNameOrder) {
    ProjectDir dir("16.1");
    std::filesystem::create_directories(dir.repo() + "/16.1");
    Server server([](const Request&) { return testing::sync("{}"); });
    Instance instance{"shop", "STOPPED", ""};
    ::testing::internal::CaptureStderr();
    auto mounted = instance.Mounts(unixSettings(server), dir.repo(), "ignored");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "setting up mounts for instance shop\n");
    ASSERT_TRUE(mounted) << mounted.error().message();
    auto requests = server.requests();
    std::vector<std::string> expected;
    for (auto [device, source, path] : std::vector<std::array<std::string, 3>>{
             {"addons", dir.project() + "/addons", "/opt/odoo/addons"},
             {"conf", dir.project() + "/conf", "/opt/odoo/conf"},
             {"data", dir.project() + "/data", "/opt/odoo/data"},
             {"design-themes", dir.repo() + "/16.1/design-themes", "/opt/odoo/design-themes"},
             {"enterprise", dir.repo() + "/16.1/enterprise", "/opt/odoo/enterprise"},
             {"odoo", dir.repo() + "/16.1/odoo", "/opt/odoo/odoo"}}) {
        expected.push_back(R"({"devices":{")" + device + R"(":{"type":"disk","source":")" + source + R"(","path":")" +
                           path + R"("}}})");
    }
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].method, "PATCH");
        EXPECT_EQ(requests[i].target, "/1.0/instances/shop");
        EXPECT_EQ(requests[i].body, expected[i]);
    }
}

TEST(Mounts, MissingCheckoutSendsNothing) {
    ProjectDir dir("17.0");
    Server server([](const Request&) { return testing::sync("{}"); });
    Instance instance{"shop", "STOPPED", ""};
    ::testing::internal::CaptureStderr();
    auto mounted = instance.Mounts(unixSettings(server), dir.repo(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "setting up mounts for instance shop\nrepo version 17.0 does not exist\nplease download the repo version "
              "17.0\n");
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().message(), "repo version 17.0 does not exist");
    EXPECT_TRUE(server.requests().empty());
}

TEST(Mounts, FirstFailingRowStopsTheSequence) {
    ProjectDir dir("16.1");
    std::filesystem::create_directories(dir.repo() + "/16.1");
    Server server([](const Request& request) {
        if (request.body.find("\"data\"") != std::string::npos) return testing::errorEnvelope(400, "bad source");
        return testing::sync("{}");
    });
    Instance instance{"shop", "STOPPED", ""};
    ::testing::internal::CaptureStderr();
    auto mounted = instance.Mounts(unixSettings(server), dir.repo(), "");
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().message(), "could not set mount: API error 0: bad source");
    EXPECT_NE(printed.find("could not set mount data: could not set mount: API error 0: bad source\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(server.requests().size(), 3u);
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

TEST(Accounts, UserAndGroupMatchTheWholeFirstField) {
    Server server = accountsServer();
    Instance instance{"shop", "", ""};
    auto user = instance.GetUser(unixSettings(server), "odoo");
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->Username, "odoo");
    EXPECT_EQ(user->Uid, "1001");
    EXPECT_EQ(user->Home, "/opt/odoo");
    EXPECT_EQ(user->Shell, "/bin/bash");

    auto group = instance.GetGroup(unixSettings(server), "odoo");
    ASSERT_TRUE(group) << group.error().message();
    EXPECT_EQ(group->Gid, "1001");
    EXPECT_EQ(group->GroupList, "alice,bob");

    for (const char* name : {"odo", "", "broken", "nobody"}) {
        auto missing = instance.GetUser(unixSettings(server), name);
        ASSERT_FALSE(missing) << name;
        EXPECT_EQ(missing.error().message(), std::string("could not parse user ") + name);
    }
}

TEST(Accounts, MissingPasswdNamesThePath) {
    Server server = accountsServer();
    Instance instance{"ghost", "", ""};
    auto user = instance.GetUser(unixSettings(server), "odoo");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "could not pull /etc/passwd: could not pull file /etc/passwd: Not Found");
}

TEST(Files, PushSendsRawBytesWithOctalModeAndOwner) {
    Server server([](const Request&) { return testing::sync("{}"); });
    Instance instance{"shop", "", ""};
    std::string key = "ssh-ed25519 AAAA user@host\n";
    ASSERT_TRUE(instance.PushFile(unixSettings(server), "/opt/odoo/.ssh/authorized_keys", key, 1001, 1002, 0600));
    ASSERT_TRUE(instance.CreateFile(unixSettings(server), "/tmp/empty", 0, 0, 0644));
    ASSERT_TRUE(instance.DeleteFile(unixSettings(server), "/tmp/empty"));
    auto requests = server.apiRequests();
    ASSERT_EQ(requests.size(), 3u);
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
    EXPECT_EQ(requests[1].header("x-incus-mode"), "0644");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[2].method, "DELETE");
}

TEST(Files, FailuresNameThePath) {
    Server server([](const Request& request) {
        if (request.target == "/1.0") return testing::sync("{}");
        return testing::errorEnvelope(404, "Not Found");
    });
    Instance instance{"shop", "", ""};
    auto pulled = instance.PullFile(unixSettings(server), "/nope");
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message(), "could not pull file /nope: Not Found");
    auto pushed = instance.PushFile(unixSettings(server), "/no/dir/f", "x", 0, 0, 0600);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), "could not push file /no/dir/f: Not Found");
    auto deleted = instance.DeleteFile(unixSettings(server), "/nope");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "could not delete file /nope: Not Found");

    config::ZunIncus bad{"/x", "ssh", "http://localhost", 0, ""};
    auto refused = instance.PullFile(bad, "/etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "could not connect to incus: unsupported incus connection type: ssh");

    // Connecting asks the daemon first, so a missing socket fails there.
    config::ZunIncus gone{server.dir() + "/gone.socket", "unix", "http://localhost", 0, ""};
    auto unreachable = instance.PushFile(gone, "/f", "x", 0, 0, 0600);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with(
        "could not connect to incus: Get \"http://localhost/1.0\": dial unix "))
        << unreachable.error().message();
}

// GetState reads the `incus` tool's CSV; a stand-in on PATH plays the tool.
TEST(GetState, TakesTheLineOfThisInstance) {
    std::string dir = ::testing::TempDir() + "incus-getstate";
    std::filesystem::create_directories(dir);
    {
        std::ofstream script(dir + "/incus");
        // The name is a prefix filter: "sho" lists shop and shop2 but no sho.
        // "--" stands before it, so a name can never be taken for an option.
        script << "#!/bin/sh\n"
                  "[ \"$1 $2 $3 $4 $5 $6\" = \"list -c ns4 -f csv --\" ] || exit 2\n"
                  "[ \"$INCUS_SOCKET\" = /x ] || exit 3\n"
                  "case \"$7\" in sho|shop) printf 'shop,RUNNING,10.0.0.4 (eth0)\\nshop2,STOPPED,\\n' ;;\n"
                  "*) echo \"Error: not found\"; exit 1 ;; esac\n";
    }
    ::chmod((dir + "/incus").c_str(), 0755);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    config::ZunIncus settings{"/x", "unix", "http://localhost", 0, ""};
    EXPECT_EQ((Instance{"shop", "", ""}).GetState(settings), "RUNNING");
    EXPECT_EQ((Instance{"sho", "", ""}).GetState(settings), "");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ((Instance{"other", "", ""}).GetState(settings), "");
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed.starts_with("error unmarshalling json err: ")) << printed;
    EXPECT_NE(printed.find("exit status 1"), std::string::npos) << printed;
    ::setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zun::incus
