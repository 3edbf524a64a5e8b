#include "backup/loadrole.hpp"

#include <sys/random.h>

#include <memory>

namespace zun::backup {

namespace {

constexpr std::string_view kPrefix = "zun_load_";
constexpr std::size_t kNameDigits = 16;
constexpr std::size_t kPasswordDigits = 48;

Result<std::string> randomHex(std::size_t digits) {
    std::string bytes(digits / 2, '\0');
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return fail(errorf("getrandom: {}", errno_text(errno)));
    }
    std::string hex;
    for (unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
    return hex;
}

Result<std::unique_ptr<database::Database>> open(database::Database settings, const std::string& database) {
    settings.Database = database;
    return database::OpenDatabase(std::move(settings));
}

// Roles of killed runs: they own no database (the staged database they
// owned was dropped when the run was settled) and nothing else, so
// DROP ROLE succeeds for them only; a running load's role owns its
// database and is left alone.
void dropLeftoverRoles(const database::Database& db) {
    auto rows = db.Execute(
        "SELECT rolname FROM pg_roles r WHERE starts_with(rolname, $1) "
        "AND NOT EXISTS (SELECT 1 FROM pg_database d WHERE d.datdba = r.oid)",
        {std::string(kPrefix)});
    if (!rows) return;
    for (const auto& row : rows->Values) {
        if (row.empty() || !row[0] || !IsLoadRoleName(*row[0])) continue;
        (void)db.Execute("DROP ROLE IF EXISTS " + database::QuoteIdentifier(*row[0]));
    }
}

}  // namespace

bool IsLoadRoleName(std::string_view name) {
    if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + kNameDigits) return false;
    return name.substr(kPrefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<LoadRole> CreateLoadRole(const database::Database& admin, const std::string& database) {
    auto suffix = randomHex(kNameDigits);
    if (!suffix) return fail(suffix.error());
    auto password = randomHex(kPasswordDigits);
    if (!password) return fail(password.error());
    LoadRole role{.name = std::string(kPrefix) + *suffix, .password = *password};

    auto db = open(admin, "postgres");
    if (!db) return fail(db.error());
    dropLeftoverRoles(**db);
    // The password is hex digits only; CREATE ROLE takes no parameters. The
    // role is a member of no role: what it inherits is pg_database_owner's
    // rights in the database it owns (the public schema among them).
    const std::string create = "CREATE ROLE " + database::QuoteIdentifier(role.name) +
                               " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS "
                               "PASSWORD '" +
                               role.password + "'";
    if (auto created = (*db)->Execute(create); !created) {
        return fail(wrap(created.error(), "cannot create the role to load the dump as: {}", created.error()));
    }
    const std::string owner =
        "ALTER DATABASE " + database::QuoteIdentifier(database) + " OWNER TO " + database::QuoteIdentifier(role.name);
    if (auto owned = (*db)->Execute(owner); !owned) {
        (void)(*db)->Execute("DROP ROLE IF EXISTS " + database::QuoteIdentifier(role.name));
        return fail(wrap(owned.error(), "cannot hand database {} to the load role: {}", database, owned.error()));
    }
    (void)(*db)->Close();
    return role;
}

Status DropLoadRole(const database::Database& admin, const LoadRole& role, const std::string& database) {
    const std::string name = database::QuoteIdentifier(role.name);
    const std::string login = database::QuoteIdentifier(admin.Username);
    {
        auto db = open(admin, database);
        if (!db) return fail(db.error());
        // Ends any session the load left (none once psql has ended).
        (void)(*db)->Execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = $1", {role.name});
        if (auto moved = (*db)->Execute("REASSIGN OWNED BY " + name + " TO " + login); !moved) {
            return fail(
                wrap(moved.error(), "cannot hand the loaded database to {}: {}", admin.Username, moved.error()));
        }
        if (auto dropped = (*db)->Execute("DROP OWNED BY " + name); !dropped) return fail(dropped.error());
        (void)(*db)->Close();
    }
    auto db = open(admin, "postgres");
    if (!db) return fail(db.error());
    if (auto dropped = (*db)->Execute("DROP ROLE IF EXISTS " + name); !dropped) {
        return fail(wrap(dropped.error(), "cannot drop the load role {}: {}", role.name, dropped.error()));
    }
    (void)(*db)->Close();
    return {};
}

}  // namespace zun::backup
