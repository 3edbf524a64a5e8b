// The set-up statements of the database server and the quoting of the
// configured values inside them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.hpp"
#include "project/database.hpp"

namespace {

using zun::database::QuoteIdentifier;
using zun::project::pgQuoteLiteral;
using zun::project::SetupStatements;

struct QuoteCase {
    std::string input;
    std::string identifier;
    std::string literal;
};

TEST(PgQuote, DoublesOnlyItsOwnQuote) {
    const std::vector<QuoteCase> cases = {
        {"", R"("")", "''"},
        {"odoo", R"("odoo")", "'odoo'"},
        {"it's", R"("it's")", "'it''s'"},
        {R"(say "hi")", R"("say ""hi""")", R"('say "hi"')"},
        {"''", R"("''")", "''''''"},
        {R"("")", R"("""""")", R"('""')"},
        {R"(back\slash)", R"("back\slash")", R"('back\slash')"},
        {R"(end\)", R"("end\")", R"('end\')"},
        {R"(\')", R"("\'")", R"('\''')"},
        {"semi; DROP ROLE postgres; --", R"("semi; DROP ROLE postgres; --")", "'semi; DROP ROLE postgres; --'"},
        {"blank and\ttab\nline", "\"blank and\ttab\nline\"", "'blank and\ttab\nline'"},
        {"pässwörd", R"("pässwörd")", "'pässwörd'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteIdentifier(c.input), c.identifier) << c.input;
        EXPECT_EQ(pgQuoteLiteral(c.input), c.literal) << c.input;
    }
}

zun::config::ZunDatabase database(std::string user, std::string password, std::string pgPassword) {
    zun::config::ZunDatabase db;
    db.Host = "db";
    db.Username = std::move(user);
    db.Password = std::move(password);
    db.PgPassword = std::move(pgPassword);
    return db;
}

TEST(SetupStatements, TextsLinesAndOrder) {
    const auto statements = SetupStatements(database("odoo", "secret", "pgsecret"));
    ASSERT_EQ(statements.size(), 8U);

    const std::vector<std::string> sql = {
        "ALTER ROLE postgres WITH ENCRYPTED PASSWORD 'pgsecret';",
        "CREATE EXTENSION IF NOT EXISTS pg_stat_statements;",
        "CREATE ROLE \"odoo\" WITH CREATEDB SUPERUSER ENCRYPTED PASSWORD 'secret' LOGIN;",
        "CREATE DATABASE template_odoo TEMPLATE = template0 ENCODING = 'UTF8' LC_COLLATE = 'C' "
        "LC_CTYPE = 'C' IS_TEMPLATE = TRUE OWNER=\"odoo\";",
        "CREATE EXTENSION pg_stat_statements",
        "CREATE EXTENSION vector",
        "CREATE EXTENSION pg_trgm",
        "update pg_extension set extowner = (select usesysid from pg_user where usename='odoo') ;",
    };
    const std::vector<std::string> subSteps = {
        "Alter postgres Role",
        "add pg_stat_statements to postgres database",
        "Create odoo Role",
        "Create template database",
        "",
        "",
        "",
        "",
    };
    const std::vector<std::string> failures = {
        "failed to alter postgres role",
        "failed to create extension pg_stat_statements",
        "failed to create role",
        "warning: create template database failed",
        "warning: create extension pg_stat_statements on template failed",
        "warning: create extension vector on template failed",
        "warning: create extension pg_trgm on template failed",
        "warning: update pg_extension owner failed",
    };
    for (std::size_t i = 0; i < statements.size(); ++i) {
        SCOPED_TRACE("statement " + std::to_string(i + 1));
        EXPECT_EQ(statements[i].sql, sql[i]);
        EXPECT_EQ(statements[i].subStep, subSteps[i]);
        EXPECT_EQ(statements[i].failure, failures[i]);
        EXPECT_EQ(statements[i].fatal, i < 3);
        EXPECT_EQ(statements[i].database, i < 4 ? "" : "template_odoo");
    }
}

TEST(SetupStatements, ArgumentVectors) {
    const auto statements = SetupStatements(database("odoo", "secret", "pgsecret"));
    // The statements travel on standard input: no password in any argument.
    EXPECT_EQ(statements[0].Args(), (std::vector<std::string>{"psql", "-X", "-v", "ON_ERROR_STOP=1"}));
    EXPECT_EQ(statements[6].Args(), (std::vector<std::string>{"psql", "-X", "-v", "ON_ERROR_STOP=1", "template_odoo"}));
    for (const auto& statement : statements) {
        for (const auto& arg : statement.Args()) {
            EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
        }
    }
}

TEST(SetupStatements, QuotesEveryConfiguredValue) {
    const auto statements = SetupStatements(database(R"(od"o'o)", "it's", R"(pg'\pass)"));
    EXPECT_EQ(statements[0].sql, R"(ALTER ROLE postgres WITH ENCRYPTED PASSWORD 'pg''\pass';)");
    EXPECT_EQ(statements[2].sql, R"(CREATE ROLE "od""o'o" WITH CREATEDB SUPERUSER ENCRYPTED PASSWORD 'it''s' LOGIN;)");
    EXPECT_TRUE(statements[3].sql.ends_with(R"(OWNER="od""o'o";)")) << statements[3].sql;
    EXPECT_EQ(statements[7].sql,
              R"(update pg_extension set extowner = (select usesysid from pg_user where usename='od"o''o') ;)");
}

}  // namespace
