#pragma once

// Neutralizing a copy of a production database so that it cannot reach the
// outside world: outgoing mail servers, incoming mail fetchers and scheduled
// actions switched off, payment providers out of live mode, and the
// database.is_neutralized parameter set. Each statement runs only where its
// table and column exist (modules decide which tables a database has).

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "database/database.hpp"

namespace zun::backup {

struct NeutralizeStep {
    std::string what{};        // "outgoing mail servers off"
    std::string table{};       // ir_mail_server
    bool applied = false;      // false: the table or column is not there
    std::int64_t changed = 0;  // rows changed
};

// Runs the statements on `db` (a connection to the database to neutralize)
// and says what each did.
Result<std::vector<NeutralizeStep>> Neutralize(const database::Database& db);

}  // namespace zun::backup
