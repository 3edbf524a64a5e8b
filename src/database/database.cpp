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

// Runs one statement with two parameters in its own transaction.
Status update(const Database& db, const char* name, const char* sql, const std::string& value, std::int64_t id) {
    pqxx::connection* connection = open(db);
    if (connection == nullptr) return fail(Error("database is closed"));
    try {
        connection->prepare(name, sql);
    } catch (const std::exception& e) {
        return fail(wrap(Error(e.what()), "error preparing update statement: {}", e.what()));
    }
    try {
        pqxx::work work(*connection);
        work.exec_prepared(name, value, id);
        work.commit();
    } catch (const std::exception& e) {
        return fail(wrap(Error(e.what()), "error updating user: {}", e.what()));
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

Result<std::vector<User>> Database::ActiveUsers() const {
    pqxx::connection* connection = open(*this);
    if (connection == nullptr) return fail(Error("database is closed"));
    try {
        connection->prepare("active_users", kSelectUsers);
    } catch (const std::exception& e) {
        return fail(wrap(Error(e.what()), "error preparing query: {}", e.what()));
    }
    try {
        pqxx::read_transaction work(*connection);
        pqxx::result rows = work.exec_prepared("active_users");
        std::vector<User> users;
        users.reserve(rows.size());
        for (const auto& row : rows) {
            User user;
            user.ID = row["id"].as<std::int64_t>(0);
            user.CompanyID = row["company_id"].as<std::int64_t>(0);
            user.PartnerID = row["partner_id"].as<std::int64_t>(0);
            user.Login = row["login"].as<std::string>("");
            users.push_back(std::move(user));
        }
        return users;
    } catch (const std::exception& e) {
        return fail(wrap(Error(e.what()), "error getting users: {}", e.what()));
    }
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

std::int64_t ParsePort(const std::string& text) {
    std::int64_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return port;
}

}  // namespace zun::database
