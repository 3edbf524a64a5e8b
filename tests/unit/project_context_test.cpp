// The context a command's needs resolve to: refused outside a project, the
// database target of conf/odoo.conf, and a daemon client only when asked.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "project/context.hpp"
#include "test_support.hpp"

namespace zun::project {
namespace {

namespace fs = std::filesystem;

class ProjectContext : public ::testing::Test {
protected:
    void SetUp() override {
        root = zun::test::makeTempDir("project-context");
        ASSERT_FALSE(root.empty());
        dir = root / "shop";
        fs::create_directories(dir / "conf");
        old_cwd = fs::current_path();
        fs::current_path(dir);
        ::setenv("PWD", dir.c_str(), 1);
        zun.System.Domain = "lan";
        zun.Incus.Type = "unix";
        zun.Incus.Socket = "/nonexistent/unix.socket";
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        ::setenv("PWD", old_cwd.c_str(), 1);
        fs::remove_all(root);
    }
    void writeOdooConf(const std::string& text) { std::ofstream(dir / "conf" / "odoo.conf") << text; }

    fs::path root, dir, old_cwd;
    config::ZunConf zun;
    Place inProject{true, Error("not in a project directory")};
};

TEST_F(ProjectContext, OutsideAProjectEveryProjectNeedFailsWithTheReason) {
    const Place outside{false, Error("could not read the working directory")};
    for (Needs needs : {Needs::Project, Needs::Database, Needs::Project | Needs::Daemon}) {
        auto context = Resolve(zun, outside, needs);
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error().message(), "could not read the working directory");
    }
    // A command that needs only the daemon runs anywhere.
    auto daemonOnly = Resolve(zun, outside, Needs::Daemon);
    ASSERT_TRUE(daemonOnly) << daemonOnly.error().message();
    EXPECT_TRUE(daemonOnly->daemon.has_value());
    EXPECT_EQ(daemonOnly->dir.cwd, "");
}

TEST_F(ProjectContext, DatabaseTargetComesFromOdooConf) {
    writeOdooConf(
        "[options]\ndb_host = dbserver\ndb_port = 5433\ndb_user = shop\ndb_password = s3cret\n"
        "db_name = shop_db\nworkers = lots\n");
    auto context = Resolve(zun, inProject, Needs::Database);
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(context->dir.name, "shop");
    EXPECT_FALSE(context->daemon.has_value()) << "no daemon client unless asked";
    const DatabaseTarget& target = context->database;
    EXPECT_EQ(target.instance, "dbserver");
    EXPECT_EQ(target.server.Hostname, "dbserver.lan");
    EXPECT_EQ(target.server.Port, 5433);
    EXPECT_EQ(target.server.Username, "shop");
    EXPECT_EQ(target.server.Password, "s3cret");
    EXPECT_EQ(target.name, "shop_db");
    EXPECT_TRUE(target.Named());
    // The unreadable number is carried for the command to show, not printed.
    ASSERT_EQ(context->odoo.Problems.size(), 1u);
    EXPECT_NE(context->odoo.Problems[0].find("\"lots\""), std::string::npos);

    // The address the daemon gave replaces the host name; none keeps it.
    EXPECT_EQ(target.At("10.1.2.3").server.Hostname, "10.1.2.3");
    EXPECT_EQ(target.At("").server.Hostname, "dbserver.lan");
    EXPECT_EQ(target.At("10.1.2.3").server.Port, 5433);
}

TEST_F(ProjectContext, DatabaseNeedsAReadableOdooConf) {
    auto missing = Resolve(zun, inProject, Needs::Database);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("odoo.conf"), std::string::npos) << missing.error().message();

    writeOdooConf("[options]\ndb_host = dbserver\n");
    auto unnamed = Resolve(zun, inProject, Needs::Database);
    ASSERT_TRUE(unnamed) << unnamed.error().message();
    auto named = unnamed->database.Named();
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message(), "conf/odoo.conf names no database (db_name)");
}

}  // namespace
}  // namespace zun::project
