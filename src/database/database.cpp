#include "database/database.hpp"

#include <charconv>
#include <utility>

#include "database/zun_pq.h"
#include "plugin/loader.hpp"

namespace zun::database {

// An open connection of the PostgreSQL plugin; closed when the last copy of
// the Database that opened it goes.
struct Database::Handle {
    const zun_pq_api* api = nullptr;
    zun_pq_connection* connection = nullptr;

    Handle(const zun_pq_api* api_, zun_pq_connection* connection_) : api(api_), connection(connection_) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (connection != nullptr) api->close(connection, nullptr);
    }
};

namespace {

constexpr const char* kSelectUsers =
    "select id,company_id,partner_id,login from res_users where active=true order by login;";
constexpr const char* kUpdatePassword = "update res_users set password=$1 where id=$2;";
constexpr const char* kUpdateLogin = "update res_users set login=$1 where id=$2;";

constexpr plugin::Spec kPluginSpec{"database", kPluginFile, kPluginEnv, ZUN_PQ_SYMBOL};

// The plugin's functions, opened on the first call and kept for the process.
Result<const zun_pq_api*> driver() {
    static plugin::Module module(kPluginSpec);
    static const Result<const zun_pq_api*> api = []() -> Result<const zun_pq_api*> {
        auto entry = module.Entry();
        if (!entry) return fail(entry.error());
        const zun_pq_api* table = reinterpret_cast<zun_pq_api_fn>(*entry)();
        if (table == nullptr || table->version != ZUN_PQ_VERSION || table->size < sizeof(zun_pq_api)) {
            return fail(errorf("cannot load the database plugin {}: it does not offer version {}",
                               plugin::Path(kPluginSpec), ZUN_PQ_VERSION));
        }
        return table;
    }();
    return api;
}

// Collects what the plugin reports: a result's rows or an error's text.
struct Collected {
    Rows rows;
    std::string error;

    zun_pq_sink sink() {
        zun_pq_sink out{};
        out.user = this;
        out.column = [](void* user, const char* name, size_t size) {
            static_cast<Collected*>(user)->rows.Columns.emplace_back(name, size);
        };
        out.row = [](void* user) { static_cast<Collected*>(user)->rows.Values.emplace_back(); };
        out.value = [](void* user, const char* data, size_t size) {
            auto& row = static_cast<Collected*>(user)->rows.Values.back();
            if (data == nullptr) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::string(data, size));
            }
        };
        out.error = [](void* user, const char* text, size_t size) {
            static_cast<Collected*>(user)->error.assign(text, size);
        };
        return out;
    }
};

std::vector<zun_pq_text> texts(const std::vector<std::string>& params) {
    std::vector<zun_pq_text> out;
    out.reserve(params.size());
    for (const auto& param : params) out.push_back({param.data(), param.size()});
    return out;
}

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

const Database::Handle* open(const Database& db) {
    if (!db.handle || db.handle->connection == nullptr) return nullptr;
    return db.handle.get();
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

std::string Database::URI() const {
    return "postgres://" + percentEncode(Username) + ":" + percentEncode(Password) + "@" + percentEncode(Hostname) +
           ":" + std::to_string(effectivePort(Port)) + "/" + percentEncode(Database) + "?sslmode=disable";
}

std::string Database::ConnectionString() const {
    return "host=" + quoted(Hostname) + " port=" + std::to_string(effectivePort(Port)) + " dbname=" + quoted(Database) +
           " user=" + quoted(Username) + " password=" + quoted(Password) + " sslmode=disable";
}

Status Database::Prepare(const std::string& name, const std::string& sql) const {
    const Handle* open_ = open(*this);
    if (open_ == nullptr) return fail(Error("database is closed"));
    Collected out;
    const zun_pq_sink sink = out.sink();
    if (open_->api->prepare(open_->connection, name.c_str(), sql.c_str(), &sink) != 0) return fail(Error(out.error));
    return {};
}

Result<Rows> Database::ExecutePrepared(const std::string& name, const std::vector<std::string>& params) const {
    const Handle* open_ = open(*this);
    if (open_ == nullptr) return fail(Error("database is closed"));
    Collected out;
    const zun_pq_sink sink = out.sink();
    const auto values = texts(params);
    if (open_->api->execute_prepared(open_->connection, name.c_str(), values.data(), values.size(), &sink) != 0) {
        return fail(Error(out.error));
    }
    return std::move(out.rows);
}

Result<Rows> Database::Execute(const std::string& sql, const std::vector<std::string>& params) const {
    const Handle* open_ = open(*this);
    if (open_ == nullptr) return fail(Error("database is closed"));
    Collected out;
    const zun_pq_sink sink = out.sink();
    const auto values = texts(params);
    if (open_->api->execute(open_->connection, sql.c_str(), values.data(), values.size(), &sink) != 0) {
        return fail(Error(out.error));
    }
    return std::move(out.rows);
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
    if (!handle || handle->connection == nullptr) return {};
    Collected out;
    const zun_pq_sink sink = out.sink();
    const int closed = handle->api->close(std::exchange(handle->connection, nullptr), &sink);
    handle.reset();
    if (closed != 0) return fail(Error(out.error));
    return {};
}

Result<std::unique_ptr<Database>> OpenDatabase(Database description, bool* pingFailed) {
    auto db = std::make_unique<Database>(std::move(description));
    db->handle.reset();
    auto api = driver();
    if (!api) return fail(wrap(api.error(), "cannot open database: {}", api.error().message()));
    Collected out;
    const zun_pq_sink sink = out.sink();
    int noAnswer = 0;
    zun_pq_connection* connection = (*api)->connect(db->ConnectionString().c_str(), &noAnswer, &sink);
    if (connection == nullptr) {
        if (noAnswer != 0 && pingFailed != nullptr) *pingFailed = true;
        return fail(wrap(Error(out.error), "cannot open database: {}", out.error));
    }
    db->handle = std::make_shared<Database::Handle>(*api, connection);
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
