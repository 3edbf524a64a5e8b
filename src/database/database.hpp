#pragma once

// A PostgreSQL connection to a project's Odoo database and the few
// statements the user administration runs on res_users.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zun::database {

// The PostgreSQL driver (libpqxx, libpq) lives in the plugin zun-pq.so
// (database/zun_pq.h), opened on the first OpenDatabase from
// $ZUN_PQ_PLUGIN, beside the program or from <libdir>/zun/.
inline constexpr const char* kPluginFile = "zun-pq.so";
inline constexpr const char* kPluginEnv = "ZUN_PQ_PLUGIN";

// One active row of res_users.
struct User {
    std::int64_t ID = 0;
    std::int64_t CompanyID = 0;
    std::int64_t PartnerID = 0;
    std::string Login;
};

// What a statement returned: column names, then each row's values as text
// (std::nullopt for SQL NULL).
struct Rows {
    std::vector<std::string> Columns;
    std::vector<std::vector<std::optional<std::string>>> Values;
};

// Where a database is and who logs in; OpenDatabase adds the open connection.
struct Database {
    std::string Hostname;
    std::int64_t Port = 0;  // 0 means 5432
    std::string Database;
    std::string Username;
    std::string Password;

    // postgres://user:password@host:port/database?sslmode=disable, every
    // part percent-encoded so that any character survives.
    std::string URI() const;

    // The libpq keyword/value connection string: every value quoted and
    // escaped, so user name and password travel as parameters of their own.
    std::string ConnectionString() const;

    // Prepares `sql` under `name` on this connection. Errors are the
    // server's message.
    Status Prepare(const std::string& name, const std::string& sql) const;
    // Runs a prepared statement with text parameters ($1, $2, ...) on its
    // own: it commits when it succeeds.
    Result<Rows> ExecutePrepared(const std::string& name, const std::vector<std::string>& params) const;
    // Runs one statement with text parameters on its own, outside any
    // transaction block (CREATE DATABASE and DROP DATABASE need that).
    // Identifiers cannot be parameters: quote them with QuoteIdentifier.
    Result<Rows> Execute(const std::string& sql, const std::vector<std::string>& params = {}) const;

    // The active users ordered by login.
    Result<std::vector<User>> ActiveUsers() const;
    // The stored password hash or the login of user `id`; the value is a
    // statement parameter. Each runs and commits on its own.
    Status SetPasswordHash(std::int64_t id, const std::string& hash) const;
    Status SetLogin(std::int64_t id, const std::string& login) const;

    // Closes the connection; later calls fail.
    Status Close();

    struct Handle;
    std::shared_ptr<Handle> handle;
};

// A copy of `description` with an open connection (the first exchange with
// the server happens here). Errors: "cannot open database: <cause>"; when
// the server does not answer the cause is the driver's message and
// `pingFailed` is set, so the caller can say so; when the PostgreSQL plugin
// cannot be opened the cause is "cannot load the database plugin <path>:
// <reason>".
Result<std::unique_ptr<struct Database>> OpenDatabase(struct Database description, bool* pingFailed = nullptr);

// `name` as a PostgreSQL identifier: in double quotes, inner quotes doubled.
std::string QuoteIdentifier(const std::string& name);

// The port text of odoo.conf as a number; anything that is not a decimal
// number counts as 0.
std::int64_t ParsePort(const std::string& text);

}  // namespace zun::database
