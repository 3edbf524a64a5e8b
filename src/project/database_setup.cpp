// The set-up statements of the database server and the quoting they need.

#include "project/database.hpp"

#include "database/database.hpp"

namespace zun::project {

namespace {

std::string quoted(std::string_view value, char quote) {
    std::string out(1, quote);
    for (char c : value) {
        if (c == quote) out += quote;
        out += c;
    }
    out += quote;
    return out;
}

}  // namespace

std::string pgQuoteLiteral(std::string_view value) { return quoted(value, '\''); }

std::vector<std::string> SetupStatement::Args() const {
    // The statement itself goes on standard input: it may hold a password.
    // ON_ERROR_STOP gives a failing statement a non-zero exit status.
    std::vector<std::string> args{"psql", "-X", "-v", "ON_ERROR_STOP=1"};
    if (!database.empty()) args.push_back(database);
    return args;
}

namespace {

// A failure ends the sequence.
SetupStatement fatal(std::string subStep, std::string sql, std::string failure) {
    return SetupStatement{std::move(subStep), std::move(sql), "", std::move(failure), true};
}

// A failure is a warning and the sequence goes on.
SetupStatement warning(std::string subStep, std::string sql, std::string database, std::string failure) {
    return SetupStatement{std::move(subStep), std::move(sql), std::move(database), std::move(failure), false};
}

}  // namespace

std::vector<SetupStatement> SetupStatements(const config::ZunDatabase& database) {
    const std::string role = zun::database::QuoteIdentifier(database.Username);
    return {
        fatal("Alter postgres Role",
              "ALTER ROLE postgres WITH ENCRYPTED PASSWORD " + pgQuoteLiteral(database.PgPassword) + ";",
              "failed to alter postgres role"),
        fatal("add pg_stat_statements to postgres database", "CREATE EXTENSION IF NOT EXISTS pg_stat_statements;",
              "failed to create extension pg_stat_statements"),
        fatal("Create odoo Role",
              "CREATE ROLE " + role + " WITH CREATEDB SUPERUSER ENCRYPTED PASSWORD " +
                  pgQuoteLiteral(database.Password) + " LOGIN;",
              "failed to create role"),
        warning("Create template database",
                "CREATE DATABASE template_odoo TEMPLATE = template0 ENCODING = 'UTF8' LC_COLLATE = 'C' "
                "LC_CTYPE = 'C' IS_TEMPLATE = TRUE OWNER=" +
                    role + ";",
                "", "warning: create template database failed"),
        warning("", "CREATE EXTENSION pg_stat_statements", "template_odoo",
                "warning: create extension pg_stat_statements on template failed"),
        warning("", "CREATE EXTENSION vector", "template_odoo", "warning: create extension vector on template failed"),
        warning("", "CREATE EXTENSION pg_trgm", "template_odoo",
                "warning: create extension pg_trgm on template failed"),
        warning("",
                "update pg_extension set extowner = (select usesysid from pg_user where usename=" +
                    pgQuoteLiteral(database.Username) + ") ;",
                "template_odoo", "warning: update pg_extension owner failed"),
    };
}

}  // namespace zun::project
