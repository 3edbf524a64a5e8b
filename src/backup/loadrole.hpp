#pragma once

// The role a dump is loaded as. A dump is outside input: run as the
// project's login (a superuser) it could run programs in the server, read
// its files or change every other database. The load role can log in and
// owns the new database, nothing else: no superuser, no CREATEDB, no
// CREATEROLE, and no membership in any other role. Once the dump is in,
// what it made is handed to the project's login and the role is dropped.

#include <string>

#include "common/error.hpp"
#include "database/database.hpp"

namespace zun::backup {

struct LoadRole {
    std::string name;      // zun_load_<random hex>
    std::string password;  // random, lives as long as the role
};

// Creates a load role on the server `admin` connects to (as a superuser)
// and makes it the owner of `database`. Load roles a killed run left behind,
// which own no database any more, are dropped first.
Result<LoadRole> CreateLoadRole(const database::Database& admin, const std::string& database);

// Hands everything `role` owns in `database` (the database included) to
// admin.Username and drops the role.
Status DropLoadRole(const database::Database& admin, const LoadRole& role, const std::string& database);

// Whether `name` has the form of a load role's name.
bool IsLoadRoleName(std::string_view name);

}  // namespace zun::backup
