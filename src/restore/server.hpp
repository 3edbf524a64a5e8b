#pragma once

// The statements snapshots and restores run on the database server, over a
// connection to its maintenance database. Database names are always quoted
// identifiers; values travel as parameters.
//
// `Server` is what the restore machinery sees of the server; `OpenServer`
// gives the real one. Tests hand in another to stop a run at any statement.

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "database/database.hpp"

namespace zun::restore {

class Server {
public:
    virtual ~Server() = default;

    virtual Result<bool> Exists(const std::string& name) = 0;
    virtual Result<std::int64_t> Size(const std::string& name) = 0;
    // CREATE DATABASE `copy` TEMPLATE `source`, after ending the other
    // sessions on `source`; tried again a few times when a session comes back
    // in between.
    virtual Status Copy(const std::string& source, const std::string& copy) = 0;
    // Nobody may connect to `name` any more (snapshots are never opened).
    virtual Status CloseToConnections(const std::string& name) = 0;
    virtual Status DropIfExists(const std::string& name) = 0;
    // An empty UTF-8 database `name` (from template0), owned by the login.
    virtual Status Create(const std::string& name) = 0;
    // In one transaction: `live` (when it exists) becomes `retired` and
    // `staged` becomes `live`. Either both renames happen or neither.
    virtual Status Swap(const std::string& live, const std::string& staged, const std::string& retired) = 0;
    // Ends the statements of other sessions whose text names `name` and
    // waits until they are gone. A killed run's last statement may still be
    // running on the server (it notices the lost client only at its end);
    // ending it rolls it back, so what it did is all or nothing before the
    // next run looks.
    virtual Status EndStatementsNaming(const std::string& name) = 0;
};

// Connects to the "postgres" database of the server `settings` names.
Result<std::unique_ptr<Server>> OpenServer(database::Database settings);

}  // namespace zun::restore
