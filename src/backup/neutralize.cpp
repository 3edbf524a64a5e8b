#include "backup/neutralize.hpp"

namespace zun::backup {

namespace {

struct Statement {
    const char* what;
    const char* table;
    const char* column;
    const char* sql;  // returns one row with the number of rows changed
};

// Payment providers in "test" mode or "disabled" take no real payment.
constexpr Statement kStatements[] = {
    {"outgoing mail servers off", "ir_mail_server", "active",
     "WITH changed AS (UPDATE ir_mail_server SET active = false WHERE active RETURNING 1) SELECT count(*) FROM "
     "changed"},
    {"incoming mail servers off", "fetchmail_server", "active",
     "WITH changed AS (UPDATE fetchmail_server SET active = false WHERE active RETURNING 1) "
     "SELECT count(*) FROM changed"},
    {"scheduled actions off", "ir_cron", "active",
     "WITH changed AS (UPDATE ir_cron SET active = false WHERE active RETURNING 1) SELECT count(*) FROM changed"},
    {"payment providers out of live mode", "payment_provider", "state",
     "WITH changed AS (UPDATE payment_provider SET state = 'disabled' "
     "WHERE state IS DISTINCT FROM 'test' AND state IS DISTINCT FROM 'disabled' RETURNING 1) "
     "SELECT count(*) FROM changed"},
    {"payment acquirers out of live mode", "payment_acquirer", "state",
     "WITH changed AS (UPDATE payment_acquirer SET state = 'disabled' "
     "WHERE state IS DISTINCT FROM 'test' AND state IS DISTINCT FROM 'disabled' RETURNING 1) "
     "SELECT count(*) FROM changed"},
    {"database marked as neutralized", "ir_config_parameter", "value",
     "WITH updated AS (UPDATE ir_config_parameter SET value = 'True' "
     "WHERE key = 'database.is_neutralized' AND value IS DISTINCT FROM 'True' RETURNING 1), "
     "inserted AS (INSERT INTO ir_config_parameter (key, value) SELECT 'database.is_neutralized', 'True' "
     "WHERE NOT EXISTS (SELECT 1 FROM ir_config_parameter WHERE key = 'database.is_neutralized') RETURNING 1) "
     "SELECT (SELECT count(*) FROM updated) + (SELECT count(*) FROM inserted)"},
};

Result<bool> hasColumn(const database::Database& db, const char* table, const char* column) {
    auto rows = db.Execute(
        "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1 "
        "AND column_name = $2",
        {table, column});
    if (!rows) return fail(rows.error());
    return !rows->Values.empty();
}

}  // namespace

Result<std::vector<NeutralizeStep>> Neutralize(const database::Database& db) {
    std::vector<NeutralizeStep> steps;
    for (const Statement& statement : kStatements) {
        NeutralizeStep step{.what = statement.what, .table = statement.table};
        auto present = hasColumn(db, statement.table, statement.column);
        if (!present) return fail(present.error());
        if (*present) {
            auto rows = db.Execute(statement.sql);
            if (!rows) return fail(wrap(rows.error(), "cannot neutralize {}: {}", statement.table, rows.error()));
            step.applied = true;
            if (!rows->Values.empty() && !rows->Values[0].empty() && rows->Values[0][0]) {
                step.changed = std::stoll(*rows->Values[0][0]);
            }
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

}  // namespace zun::backup
