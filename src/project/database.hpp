#pragma once

// The shared database server: the statements that set it up, the quoting of
// configured values inside them, and the sequence that rebuilds it.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/zunconf.hpp"
#include "incus/instance.hpp"
#include "project/progress.hpp"

namespace zun::project {

// The value as a PostgreSQL string literal: in single quotes, each single
// quote inside doubled. A backslash stays as it is, which standard-conforming
// strings take literally.
std::string pgQuoteLiteral(std::string_view value);

// One set-up statement, run by its own `psql` over the local socket, which
// reads it from standard input: the passwords inside never appear in an
// argument list.
struct SetupStatement {
    std::string subStep;  // progress line before it; empty when none
    std::string sql;
    std::string database;  // empty: the postgres role's own database
    std::string failure;   // what a failure says before ": <error>"
    bool fatal = false;    // a failure ends the sequence (else a warning)

    // psql with its options, and the database when one is named.
    std::vector<std::string> Args() const;
};

// The eight statements in their order, for the configured role and passwords.
std::vector<SetupStatement> SetupStatements(const config::ZunDatabase& database);

// The text of a failed command inside an instance: its error, or its exit
// status when the command has printed the reason itself.
std::string describeFailure(const Error& error);

// Waits until PostgreSQL in the server's instance accepts connections on
// its local socket, within $ZUN_WAIT_TIMEOUT.
Status WaitForPostgres(incus::Client& client, const incus::Instance& instance, const Progress& progress);

// Rebuilds the database server instance: destroy, create from Database.Image,
// start, set up roles and template_odoo, restart, through `client`. Tells
// `progress` each step.
Status ServerSetup(incus::Client& client, const config::ZunConf& conf, const Progress& progress);

}  // namespace zun::project
