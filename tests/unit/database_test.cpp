#include <gtest/gtest.h>

#include <string>

#include "database/database.hpp"
#include "test_support.hpp"

namespace zun::database {
namespace {

// Taken before any test runs.
const bool driverMappedAtStart = zun::test::isMapped("libpq");

Database description(std::string password) {
    Database db;
    db.Hostname = "db.local";
    db.Database = "shop_local";
    db.Username = "odoo";
    db.Password = std::move(password);
    return db;
}

TEST(Database, URIPercentEncodesEveryPartAndDefaultsThePort) {
    Database db = description("p@ss:w/o?r%d'\" x");
    EXPECT_EQ(db.URI(), "postgres://odoo:p%40ss%3Aw%2Fo%3Fr%25d%27%22%20x@db.local:5432/shop_local?sslmode=disable");
    db.Port = 6543;
    EXPECT_EQ(db.URI(), "postgres://odoo:p%40ss%3Aw%2Fo%3Fr%25d%27%22%20x@db.local:6543/shop_local?sslmode=disable");
}

TEST(Database, ConnectionStringQuotesEachValue) {
    Database db = description(R"(a'b\c d=e)");
    EXPECT_EQ(db.ConnectionString(),
              R"(host='db.local' port=5432 dbname='shop_local' user='odoo' password='a\'b\\c d=e' sslmode=disable)");
}

TEST(Database, PortTextOtherThanADecimalNumberIsZero) {
    struct Case {
        std::string text;
        std::int64_t port;
    } cases[] = {{"5433", 5433}, {"", 0}, {"False", 0}, {"54x", 0}, {" 5432", 0}, {"-1", -1}};
    for (const auto& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << c.text;
}

TEST(Database, QuoteIdentifierDoublesInnerQuotes) {
    struct Case {
        std::string name;
        std::string quoted;
    } cases[] = {{"shop", R"("shop")"},
                 {"Shop Local", R"("Shop Local")"},
                 {R"(a"b)", R"("a""b")"},
                 {R"(x"; drop database shop; --)", R"("x""; drop database shop; --")"},
                 {"", R"("")"}};
    for (const auto& c : cases) EXPECT_EQ(QuoteIdentifier(c.name), c.quoted) << c.name;
}

TEST(Database, StatementsOnAClosedConnectionFail) {
    Database db = description("x");
    EXPECT_EQ(db.Execute("select 1").error().message(), "database is closed");
    EXPECT_EQ(db.Prepare("one", "select 1").error().message(), "database is closed");
    EXPECT_EQ(db.ExecutePrepared("one", {}).error().message(), "database is closed");
}

TEST(Database, UnreachableServerFailsAsPingFailure) {
    Database db = description("x");
    db.Hostname = "127.0.0.1";
    db.Port = 1;  // nothing listens there
    bool pingFailed = false;
    auto opened = OpenDatabase(db, &pingFailed);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(pingFailed);
    EXPECT_TRUE(opened.error().message().starts_with("cannot open database: ")) << opened.error().message();
    EXPECT_NE(opened.error().message().find("Connection refused"), std::string::npos) << opened.error().message();
}

TEST(Database, DriverIsMappedOnlyOnceADatabaseIsOpened) {
    EXPECT_FALSE(driverMappedAtStart);
    Database db = description("x");
    db.Hostname = "127.0.0.1";
    db.Port = 1;
    EXPECT_FALSE(OpenDatabase(db));
    EXPECT_TRUE(zun::test::isMapped("zun-pq.so"));
    EXPECT_TRUE(zun::test::isMapped("libpq"));
}

}  // namespace
}  // namespace zun::database
