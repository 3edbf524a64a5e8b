// The application layer's side of the Incus client: the errors of the
// client's failures, its progress lines, and the project instance's set-up
// (mount plan, ID map), against the small daemon of the incus tests.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "incus_test_server.hpp"
#include "project/context.hpp"
#include "project/incus_client.hpp"
#include "test_support.hpp"

namespace zun::project {
namespace {

using incus::testing::Reply;
using incus::testing::Request;
using incus::testing::Server;
namespace testing = incus::testing;

using incus::testing::unixSettings;

// The progress lines told, each ended by a line break; the kinds as a
// letter before each (S step, s substep, I info, W warning).
struct Told {
    std::string lines;
    std::string kinds;
    Progress progress() {
        return [this](LineKind kind, const std::string& line) {
            lines += line + "\n";
            kinds += kind == LineKind::Step      ? 'S'
                     : kind == LineKind::SubStep ? 's'
                     : kind == LineKind::Info    ? 'I'
                                                 : 'W';
        };
    }
};

TEST(IncusClient, SettingsFromZunYaml) {
    config::ZunIncus yaml{"/var/lib/incus/unix.socket", "unix", "http://localhost", 25, "2GiB", "", "", ""};
    auto settings = project::DaemonSettings(yaml);
    EXPECT_EQ(settings.type, "unix");
    EXPECT_EQ(settings.socket, "/var/lib/incus/unix.socket");
    EXPECT_EQ(settings.url, "http://localhost");
}

struct ScratchDir {
    std::string dir = zun::test::makeTempDir("zun-cli-tls").string();
    ~ScratchDir() { std::filesystem::remove_all(dir); }
    const std::string& path() const { return dir; }
};

TEST(IncusClient, CertificatesOfAnHttpsDaemon) {
    ScratchDir dir;
    zun::test::EnvVar config("XDG_CONFIG_HOME", dir.path());
    zun::test::EnvVar home("HOME", dir.path() + "/home");
    config::ZunIncus yaml{"", "http", "https://incus.example:8443", 25, "2GiB", "", "", ""};

    // Without the incus client's files nothing is presented and the system CAs check the daemon.
    auto settings = project::DaemonSettings(yaml);
    EXPECT_EQ(settings.tls.client_cert_file, "");
    EXPECT_EQ(settings.tls.client_key_file, "");
    EXPECT_EQ(settings.tls.pinned_file, "");
    EXPECT_EQ(settings.tls.ca_file, "");

    std::filesystem::create_directories(dir.path() + "/incus");
    for (const char* name : {"client.crt", "client.key"}) std::ofstream(dir.path() + "/incus/" + name) << "x";
    settings = project::DaemonSettings(yaml);
    EXPECT_EQ(settings.tls.client_cert_file, dir.path() + "/incus/client.crt");
    EXPECT_EQ(settings.tls.client_key_file, dir.path() + "/incus/client.key");

    yaml.ClientCert = "~/team/zun.crt";
    yaml.ClientKey = "/keys/zun.key";
    yaml.ServerCert = "~/team/server.crt";
    settings = project::DaemonSettings(yaml);
    EXPECT_EQ(settings.tls.client_cert_file, dir.path() + "/home/team/zun.crt");
    EXPECT_EQ(settings.tls.client_key_file, "/keys/zun.key");
    EXPECT_EQ(settings.tls.pinned_file, dir.path() + "/home/team/server.crt");

    // Plain HTTP carries no certificates.
    yaml.URL = "http://incus.example:8080";
    settings = project::DaemonSettings(yaml);
    EXPECT_EQ(settings.tls.client_cert_file, "");
    EXPECT_EQ(settings.tls.pinned_file, "");
}

TEST(IncusClient, UntrustedClientCertificateIsNamed) {
    ScratchDir dir;
    auto daemon = zun::testing::makeCertificate(dir.path(), "daemon", false);
    auto client = zun::testing::makeCertificate(dir.path(), "client", false);
    // The daemon answers GET /1.0 to anyone and refuses the rest to an untrusted client.
    Server server(zun::testing::Server::Tls{daemon, ""}, [](const Request& request) {
        if (request.path() == "/1.0") return testing::sync(R"({"auth":"untrusted"})");
        return testing::errorEnvelope(403, "not authorized");
    });
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
    for (const bool presented : {true, false}) {
        SCOPED_TRACE(presented);
        zun::test::EnvVar config("XDG_CONFIG_HOME", dir.path() + "/empty");
        config::ZunIncus yaml{
            "", "http", url, 25, "2GiB", presented ? client.cert : "", presented ? client.key : "", daemon.cert};
        incus::Client incus(project::DaemonSettings(yaml));
        auto instance = incus::GetInstance(incus, "shop");
        ASSERT_FALSE(instance);
        const std::string expected =
            presented ? "the daemon refused the request (not authorized): it does not trust the client certificate " +
                            client.cert + " (add it there with: incus config trust add-certificate " + client.cert + ")"
                      : std::string(
                            "the daemon refused the request (not authorized): no client certificate was "
                            "presented");
        EXPECT_EQ(instance.error().message(), "incus daemon at " + url + ": " + expected);
    }
}

TEST(IncusClient, TransportFailureIsOneLineAndNothingIsPrinted) {
    incus::Client client(incus::Settings{"unix", "/nonexistent/unix.socket", "http://localhost", {}, {}});
    ::testing::internal::CaptureStderr();
    auto instance = incus::GetInstance(client, "shop");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(instance);
    EXPECT_EQ(instance.error().message(),
              "cannot reach the incus daemon at /nonexistent/unix.socket: No such file or directory");
}

TEST(IncusClient, StateChangeLinesAndTheReportedError) {
    std::string status = "Stopped";
    Server server([&status](const Request& request) {
        if (request.method == "PUT") {
            status = "Running";
            return testing::async("op-1");
        }
        if (request.path() == "/1.0/operations/op-1/wait") return testing::operationDone("op-1", 200, "Success", "");
        return testing::sync(R"({"status":")" + status +
                             R"(","network":{"eth0":{"addresses":[{"family":"inet","address":"10.0.0.2"}]}}})");
    });
    incus::Client client(unixSettings(server));
    incus::Instance instance{"shop", "STOPPED", ""};
    Told told;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(SetInstanceState(client, instance, "start", told.progress()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(told.lines, "Waiting for instance shop to be RUNNING\nshop started\n");
    EXPECT_EQ(told.kinds, "Ss");

    ::setenv("ZUN_WAIT_TIMEOUT", "1", 1);
    status = "Stopped";
    Server stuck([](const Request& request) {
        if (request.method == "PUT") return testing::async("op-2");
        if (request.path() == "/1.0/operations/op-2/wait") return testing::operationDone("op-2", 200, "Success", "");
        return testing::sync(R"({"status":"Stopped","network":null})");
    });
    incus::Client stuck_client(unixSettings(stuck));
    auto done = SetInstanceState(stuck_client, instance, "start", Told().progress());
    ::unsetenv("ZUN_WAIT_TIMEOUT");
    ASSERT_FALSE(done);
    // The figure is the time the wait itself took: the bound less what the
    // state request used, which a loaded machine makes longer.
    const std::string message = done.error().message();
    const std::string prefix = "instance shop did not become RUNNING with an IPv4 address within ";
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_LE(std::stod(message.substr(prefix.size())), 5.0) << message;
    EXPECT_TRUE(message.ends_with(" s (last seen: STOPPED, no IPv4 address)")) << message;
    ::testing::internal::CaptureStderr();
    Error reported = StateChangeError(done.error());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(reported.message(), "could not set instance state: " + done.error().message());
}

TEST(IncusClient, IdmapOfTheCurrentUser) {
    Server server([](const Request&) { return testing::sync("{}"); });
    incus::Client client(unixSettings(server));
    incus::Instance instance{"shop", "STOPPED", ""};
    Told told;
    ASSERT_TRUE(Idmap(client, instance, told.progress()));
    EXPECT_EQ(told.lines, "setting idmap for instance shop\n");
    EXPECT_EQ(told.kinds, "I");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].target, "/1.0/instances/shop");
    EXPECT_EQ(requests[0].body, R"({"config":{"raw.idmap":"both )" + std::to_string(::getuid()) + R"( 1001"}})");
}

TEST(IncusClient, StateWordFailureIsReturned) {
    Server server([](const Request&) { return testing::errorEnvelope(404, "Instance not found"); });
    incus::Client client(unixSettings(server));
    ::testing::internal::CaptureStderr();
    auto word = StateWord(client, incus::Instance{"other", "", ""});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error().message(),
              "could not read the state of other: instance other not found: Instance not found");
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
    for (const char* checkout : {"odoo", "design-themes", "enterprise"})
        std::filesystem::create_directories(dir.repo() + "/16.1/" + checkout);
    Server server([](const Request&) { return testing::sync("{}"); });
    incus::Client client(unixSettings(server));
    incus::Instance instance{"shop", "STOPPED", ""};
    Told told;
    auto mounted = Mounts(client, instance, dir.repo(), told.progress());
    EXPECT_EQ(told.lines, "setting up mounts for instance shop\n");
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
    incus::Client client(unixSettings(server));
    incus::Instance instance{"shop", "STOPPED", ""};
    Told told;
    auto mounted = Mounts(client, instance, dir.repo(), told.progress());
    EXPECT_EQ(told.lines, "setting up mounts for instance shop\n");
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().message(), "repo version 17.0 does not exist");
    EXPECT_EQ(mounted.error().hint(), "please download the repo version 17.0");
    EXPECT_TRUE(server.requests().empty());
}

TEST(Mounts, FirstFailingRowStopsTheSequence) {
    ProjectDir dir("16.1");
    for (const char* checkout : {"odoo", "design-themes", "enterprise"})
        std::filesystem::create_directories(dir.repo() + "/16.1/" + checkout);
    Server server([](const Request& request) {
        if (request.body.find("\"data\"") != std::string::npos) return testing::errorEnvelope(400, "bad source");
        return testing::sync("{}");
    });
    incus::Client client(unixSettings(server));
    incus::Instance instance{"shop", "STOPPED", ""};
    Told told;
    auto mounted = Mounts(client, instance, dir.repo(), told.progress());
    const std::string printed = told.lines;
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().message(), "could not set mount data: API error 400: bad source");
    EXPECT_EQ(printed, "setting up mounts for instance shop\n");
    EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace zun::project
