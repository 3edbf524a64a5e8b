#include "database/database.hpp"

#include <charconv>
#include <exception>

#include <pqxx/pqxx>

namespace zun::database {

struct Database::Handle {
    std::unique_ptr<pqxx::connection> connection;
};

namespace {

constexpr const char* kSelectUsers =
    "select id,company_id,partner_id,login from res_users where active=true order by login;";
constexpr const char* kUpdatePassword = "update res_users set password=$1 where id=$2;";
constexpr const char* kUpdateLogin = "update res_users set login=$1 where id=$2;";

std::string percentEncode(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// A value of a libpq connection string: single quotes, with backslash and
// quote escaped.
std::string quoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::int64_t effectivePort(std::int64_t port) { return port == 0 ? 5432 : port; }

pqxx::connection* open(const Database& db) {
    if (!db.handle || !db.handle->connection) return nullptr;
    return db.handle->connection.get();
}

Rows collect(const pqxx::result& result) {
    Rows rows;
    for (pqxx::row::size_type c = 0; c < result.columns(); ++c) rows.Columns.emplace_back(result.column_name(c));
    rows.Values.reserve(result.size());
    for (const auto& row : result) {
        auto& values = rows.Values.emplace_back();
        values.reserve(row.size());
        for (const auto& field : row) {
            if (field.is_null()) {
                values.emplace_back(std::nullopt);
            } else {
                values.emplace_back(std::string(field.c_str(), field.size()));
            }
        }
    }
    return rows;
}

Error driverError(const std::exception& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error(text);
}

std::int64_t asInt(const std::optional<std::string>& value) {
    if (!value) return 0;
    std::int64_t number = 0;
    std::from_chars(value->data(), value->data() + value->size(), number);
    return number;
}

// Runs one prepared statement with a text value and an id.
Status update(const Database& db, const char* name, const char* sql, const std::string& value, std::int64_t id) {
    if (auto prepared = db.Prepare(name, sql); !prepared) {
        return fail(wrap(prepared.error(), "error preparing update statement: {}", prepared.error().message()));
    }
    if (auto done = db.ExecutePrepared(name, {value, std::to_string(id)}); !done) {
        return fail(wrap(done.error(), "error updating user: {}", done.error().message()));
    }
    return {};
}

}  // namespace

void Database::GetURI() {
    URI = "postgres://" + percentEncode(Username) + ":" + percentEncode(Password) + "@" + percentEncode(Hostname) +
          ":" + std::to_string(effectivePort(Port)) + "/" + percentEncode(Database) + "?sslmode=disable";
}

std::string Database::ConnectionString() const {
    return "host=" + quoted(Hostname) + " port=" + std::to_string(effectivePort(Port)) + " dbname=" + quoted(Database) +
           " user=" + quoted(Username) + " password=" + quoted(Password) + " sslmode=disable";
}

Status Database::Prepare(const std::string& name, const std::string& sql) const {
    pqxx::connection* connection = open(*this);
    if (connection == nullptr) return fail(Error("database is closed"));
    try {
        connection->prepare(name, sql);
    } catch (const std::exception& e) {
        return fail(driverError(e));
    }
    return {};
}

Result<Rows> Database::ExecutePrepared(const std::string& name, const std::vector<std::string>& params) const {
    pqxx::connection* connection = open(*this);
    if (connection == nullptr) return fail(Error("database is closed"));
    try {
        pqxx::nontransaction work(*connection);
        return collect(work.exec_prepared(name, pqxx::prepare::make_dynamic_params(params)));
    } catch (const std::exception& e) {
        return fail(driverError(e));
    }
}

Result<Rows> Database::Execute(const std::string& sql, const std::vector<std::string>& params) const {
    pqxx::connection* connection = open(*this);
    if (connection == nullptr) return fail(Error("database is closed"));
    try {
        pqxx::nontransaction work(*connection);
        return collect(work.exec_params(sql, pqxx::prepare::make_dynamic_params(params)));
    } catch (const std::exception& e) {
        return fail(driverError(e));
    }
}

Result<std::vector<User>> Database::ActiveUsers() const {
    if (auto prepared = Prepare("active_users", kSelectUsers); !prepared) {
        return fail(wrap(prepared.error(), "error preparing query: {}", prepared.error().message()));
    }
    auto rows = ExecutePrepared("active_users", {});
    if (!rows) return fail(wrap(rows.error(), "error getting users: {}", rows.error().message()));
    std::vector<User> users;
    users.reserve(rows->Values.size());
    for (const auto& row : rows->Values) {
        User user;
        user.ID = asInt(row[0]);
        user.CompanyID = asInt(row[1]);
        user.PartnerID = asInt(row[2]);
        user.Login = row[3].value_or("");
        users.push_back(std::move(user));
    }
    return users;
}

Status Database::SetPasswordHash(std::int64_t id, const std::string& hash) const {
    return update(*this, "update_password", kUpdatePassword, hash, id);
}

Status Database::SetLogin(std::int64_t id, const std::string& login) const {
    return update(*this, "update_login", kUpdateLogin, login, id);
}

Status Database::Close() {
    if (!handle || !handle->connection) return {};
    try {
        handle->connection->disconnect();
    } catch (const std::exception& e) {
        handle.reset();
        return fail(Error(e.what()));
    }
    handle.reset();
    return {};
}

Result<std::unique_ptr<Database>> OpenDatabase(Database description, bool* pingFailed) {
    auto db = std::make_unique<Database>(std::move(description));
    db->handle.reset();
    db->GetURI();
    try {
        auto handle = std::make_shared<Database::Handle>();
        handle->connection = std::make_unique<pqxx::connection>(db->ConnectionString());
        db->handle = std::move(handle);
    } catch (const pqxx::broken_connection& e) {
        if (pingFailed != nullptr) *pingFailed = true;
        std::string text = e.what();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return fail(wrap(Error(text), "cannot open database: {}", text));
    } catch (const std::exception& e) {
        return fail(wrap(Error(e.what()), "cannot open database: {}", e.what()));
    }
    return db;
}

std::string QuoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::int64_t ParsePort(const std::string& text) {
    std::int64_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return port;
}

}  // namespace zun::database
