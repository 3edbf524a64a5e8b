#pragma once

// The statements snapshots run on the database server, over a connection to
// its maintenance database. Database names are always quoted identifiers;
// values travel as parameters.

#include <memory>
#include <string>

#include "common/error.hpp"
#include "database/database.hpp"

namespace zun::snapshot {

class Server {
public:
    // Connects to the "postgres" database of the server `settings` names.
    static Result<Server> Open(database::Database settings);

    Result<bool> Exists(const std::string& name) const;
    Result<std::int64_t> Size(const std::string& name) const;
    // CREATE DATABASE `copy` TEMPLATE `source`, after ending the other
    // sessions on `source`; tried again a few times when a session comes back
    // in between.
    Status Copy(const std::string& source, const std::string& copy) const;
    // Nobody may connect to `name` any more (snapshots are never opened).
    Status CloseToConnections(const std::string& name) const;
    Status DropIfExists(const std::string& name) const;
    // An empty UTF-8 database `name` (from template0), owned by the login.
    Status Create(const std::string& name) const;
    // In one transaction: `live` (when it exists) becomes `retired` and
    // `staged` becomes `live`. Either both renames happen or neither.
    Status Swap(const std::string& live, const std::string& staged, const std::string& retired) const;

    // Ends the statements of other sessions whose text names `name` and
    // waits until they are gone. A killed run's last statement may still be
    // running on the server (it notices the lost client only at its end);
    // ending it rolls it back, so what it did is all or nothing before the
    // next run looks.
    Status EndStatementsNaming(const std::string& name) const;

    void Close();

private:
    explicit Server(std::unique_ptr<database::Database> db) : db_(std::move(db)) {}
    Status endSessions(const std::string& name) const;
    Result<bool> hasFileCopyStrategy() const;
    std::shared_ptr<database::Database> db_;
};

// A database name made of the letters, digits and underscores of `base`
// (at most 24), `tag` and 12 random hex digits: "shop_local_snap_1f0c...".
// Always under PostgreSQL's 63-byte limit and unique enough to never meet
// another.
std::string UniqueDatabaseName(const std::string& base, const std::string& tag);

}  // namespace zun::snapshot
