// Without the PostgreSQL plugin, opening a database fails at once with an
// error naming the plugin file, and the driver's libraries stay unmapped.
// The plugin is looked up at a path no system has, chosen before any test
// runs (the plugin is opened once per process).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "database/database.hpp"
#include "test_support.hpp"

namespace zun::database {
namespace {

const std::string kAbsent = "/nonexistent/zun-test/zun-pq.so";

const bool pathChosen = [] {
    ::setenv(kPluginEnv, kAbsent.c_str(), 1);
    return true;
}();

TEST(MissingPlugin, OpenDatabaseNamesThePluginEveryTime) {
    ASSERT_TRUE(pathChosen);
    Database description;
    description.Hostname = "127.0.0.1";
    description.Port = 1;
    for (int i = 0; i < 2; ++i) {
        bool pingFailed = false;
        auto opened = OpenDatabase(description, &pingFailed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "cannot open database: cannot load the database plugin " + kAbsent +
                                                ": cannot open shared object file: No such file or directory");
        // The server was never asked: no ping failure to report.
        EXPECT_FALSE(pingFailed);
    }
    EXPECT_FALSE(zun::test::isMapped("libpq"));
}

TEST(MissingPlugin, WhatNeedsNoConnectionStillWorks) {
    ASSERT_TRUE(pathChosen);
    Database db;
    db.Hostname = "h";
    db.Database = "d";
    db.Username = "u";
    db.Password = "p";
    EXPECT_EQ(db.URI(), "postgres://u:p@h:5432/d?sslmode=disable");
    EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(db.Execute("select 1").error().message(), "database is closed");
    EXPECT_FALSE(zun::test::isMapped("libpq"));
}

}  // namespace
}  // namespace zun::database
