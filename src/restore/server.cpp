#include "restore/server.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace zun::restore {

namespace {

using database::QuoteIdentifier;

constexpr int kAttempts = 8;
constexpr std::string_view kOdooTemplate = "template_odoo";

// Dollar quotes for the DO block below: taken as they stand by the server,
// whatever characters the names hold, as long as the tag is not among them.
constexpr std::string_view kOuterTag = "$zun_do$";
constexpr std::string_view kInnerTag = "$zun_q$";

void pause(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt)); }

// The server reached through a PostgreSQL connection.
class PgServer final : public Server {
public:
    explicit PgServer(std::unique_ptr<database::Database> db) : db_(std::move(db)) {}
    ~PgServer() override {
        if (db_) (void)db_->Close();
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    Result<bool> Exists(const std::string& name) override;
    Result<std::int64_t> Size(const std::string& name) override;
    Status Copy(const std::string& source, const std::string& copy) override;
    Status CloseToConnections(const std::string& name) override;
    Status DropIfExists(const std::string& name) override;
    Status Create(const std::string& name) override;
    Status Swap(const std::string& live, const std::string& staged, const std::string& retired) override;
    Status EndStatementsNaming(const std::string& name) override;

private:
    Status endSessions(const std::string& name);
    Result<bool> hasFileCopyStrategy();
    Result<std::string> createTemplate();
    std::unique_ptr<database::Database> db_;
};

}  // namespace

Result<bool> PgServer::Exists(const std::string& name) {
    auto rows = db_->Execute("SELECT 1 FROM pg_database WHERE datname = $1", {name});
    if (!rows) return fail(rows.error());
    return !rows->Values.empty();
}

Result<std::int64_t> PgServer::Size(const std::string& name) {
    auto rows = db_->Execute("SELECT pg_database_size($1::name)::text", {name});
    if (!rows) return fail(rows.error());
    if (rows->Values.empty() || rows->Values[0].empty() || !rows->Values[0][0]) return std::int64_t{0};
    return std::stoll(*rows->Values[0][0]);
}

// Project databases are made from the server's template_odoo, which holds
// extensions only a superuser may create. A database loaded from their dump
// starts from it too: the dump's CREATE EXTENSION IF NOT EXISTS then finds
// them there, where the role without rights that loads it could not make
// them. A server without it (or with one in another encoding) gets template0.
Result<std::string> PgServer::createTemplate() {
    auto rows = db_->Execute(
        "SELECT 1 FROM pg_database WHERE datname = $1 AND datistemplate AND pg_encoding_to_char(encoding) = 'UTF8'",
        {std::string(kOdooTemplate)});
    if (!rows) return fail(rows.error());
    return std::string(rows->Values.empty() ? "template0" : kOdooTemplate);
}

Status PgServer::Create(const std::string& name) {
    auto templateName = createTemplate();
    if (!templateName) return fail(templateName.error());
    const std::string sql =
        "CREATE DATABASE " + QuoteIdentifier(name) + " ENCODING 'UTF8' TEMPLATE " + QuoteIdentifier(*templateName);
    Error last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto created = db_->Execute(sql);
        if (created) return {};
        last = created.error();
        // A template in use by another session (someone connected to it)
        // is free again soon; a name taken will not change by waiting.
        auto exists = Exists(name);
        if (*templateName == "template0" || (exists && *exists)) return fail(last);
        pause(attempt);
    }
    return fail(last);
}

Status PgServer::endSessions(const std::string& name) {
    auto rows = db_->Execute(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
        {name});
    if (!rows) return fail(rows.error());
    return {};
}

Status PgServer::EndStatementsNaming(const std::string& name) {
    const std::string others =
        "FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND state <> 'idle' AND strpos(query, $1) > 0";
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto rows = db_->Execute("SELECT pg_terminate_backend(pid) " + others, {name});
        if (!rows) return fail(rows.error());
        if (rows->Values.empty()) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail(errorf("statements on {} do not end", QuoteIdentifier(name)));
}

// Since PostgreSQL 15 CREATE DATABASE copies block by block through the
// write-ahead log unless told otherwise; copying the files is many times
// faster for a database of any size, at the price of a checkpoint.
Result<bool> PgServer::hasFileCopyStrategy() {
    auto rows = db_->Execute("SELECT current_setting('server_version_num')::int >= 150000");
    if (!rows) return fail(rows.error());
    return !rows->Values.empty() && !rows->Values[0].empty() && rows->Values[0][0] == std::optional<std::string>("t");
}

Status PgServer::Copy(const std::string& source, const std::string& copy) {
    auto fileCopy = hasFileCopyStrategy();
    if (!fileCopy) return fail(fileCopy.error());
    const std::string sql = "CREATE DATABASE " + QuoteIdentifier(copy) + " TEMPLATE " + QuoteIdentifier(source) +
                            (*fileCopy ? " STRATEGY = FILE_COPY" : "");
    Error last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (auto ended = endSessions(source); !ended) return ended;
        auto created = db_->Execute(sql);
        if (created) return {};
        last = created.error();
        // A missing source or a name taken will not change by waiting.
        auto exists = Exists(copy);
        if (exists && *exists) return fail(last);
        pause(attempt);
    }
    return fail(last);
}

Status PgServer::CloseToConnections(const std::string& name) {
    auto done = db_->Execute("ALTER DATABASE " + QuoteIdentifier(name) + " ALLOW_CONNECTIONS false");
    if (!done) return fail(done.error());
    return {};
}

Status PgServer::DropIfExists(const std::string& name) {
    auto done = db_->Execute("DROP DATABASE IF EXISTS " + QuoteIdentifier(name) + " WITH (FORCE)");
    if (!done) return fail(done.error());
    return {};
}

Status PgServer::Swap(const std::string& live, const std::string& staged, const std::string& retired) {
    for (const auto& name : {live, staged, retired}) {
        if (name.find('$') != std::string::npos) {
            return fail(errorf("database name {} cannot be renamed by zun: it holds a '$'", QuoteIdentifier(name)));
        }
    }
    auto literal = [](const std::string& text) { return fmt::format("{}{}{}", kInnerTag, text, kInnerTag); };
    auto rename = [&](const std::string& from, const std::string& to) {
        return fmt::format("EXECUTE {};",
                           literal("ALTER DATABASE " + QuoteIdentifier(from) + " RENAME TO " + QuoteIdentifier(to)));
    };
    // ALTER DATABASE ... RENAME may run inside a transaction block, so one DO
    // block holds both renames: a failure or a lost connection leaves both
    // undone. Sessions on the live database are ended inside it, right before
    // the rename waits for them to go.
    const std::string body = fmt::format(
        "BEGIN "
        "PERFORM pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = {0} AND pid <> pg_backend_pid(); "
        "IF EXISTS (SELECT 1 FROM pg_database WHERE datname = {0}) THEN {1} END IF; "
        "{2} "
        "END",
        literal(live), rename(live, retired), rename(staged, live));
    const std::string sql = fmt::format("DO {}{}{}", kOuterTag, body, kOuterTag);
    Error last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto done = db_->Execute(sql);
        if (done) return {};
        last = done.error();
        auto staging = Exists(staged);
        if (staging && !*staging) return fail(last);
        pause(attempt);
    }
    return fail(last);
}

Result<std::unique_ptr<Server>> OpenServer(database::Database settings) {
    settings.Database = "postgres";
    auto db = database::OpenDatabase(std::move(settings));
    if (!db) return fail(db.error());
    return std::unique_ptr<Server>(std::make_unique<PgServer>(std::move(*db)));
}

}  // namespace zun::restore
