// zun-pq.so: PostgreSQL through libpqxx behind the one entry point of
// database/zun_pq.h. Only that function is exported; every exception of the
// driver is caught here and handed over as text.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/pqxx>

#include "database/zun_pq.h"

struct zun_pq_connection {
    std::unique_ptr<pqxx::connection> connection;
};

namespace {

void sendError(const zun_pq_sink* sink, std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (sink != nullptr && sink->error != nullptr) sink->error(sink->user, text.data(), text.size());
}

void sendRows(const zun_pq_sink* sink, const pqxx::result& result) {
    if (sink == nullptr) return;
    for (pqxx::row::size_type c = 0; c < result.columns(); ++c) {
        std::string_view name = result.column_name(c);
        if (sink->column != nullptr) sink->column(sink->user, name.data(), name.size());
    }
    for (const auto& row : result) {
        if (sink->row != nullptr) sink->row(sink->user);
        if (sink->value == nullptr) continue;
        for (const auto& field : row) sink->value(sink->user, field.is_null() ? nullptr : field.c_str(), field.size());
    }
}

std::vector<std::string> textParams(const zun_pq_text* params, size_t count) {
    std::vector<std::string> values;
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) values.emplace_back(params[i].data, params[i].size);
    return values;
}

// Runs `body`; an exception becomes the sink's error and the result 1.
template <class Body>
int guarded(const zun_pq_sink* sink, Body&& body) {
    try {
        body();
        return 0;
    } catch (const std::exception& e) {
        sendError(sink, e.what());
    } catch (...) {
        sendError(sink, "unknown error in the PostgreSQL driver");
    }
    return 1;
}

zun_pq_connection* connect(const char* conninfo, int* no_answer, const zun_pq_sink* sink) {
    if (no_answer != nullptr) *no_answer = 0;
    try {
        return new zun_pq_connection{std::make_unique<pqxx::connection>(conninfo)};
    } catch (const pqxx::broken_connection& e) {
        if (no_answer != nullptr) *no_answer = 1;
        sendError(sink, e.what());
    } catch (const std::exception& e) {
        sendError(sink, e.what());
    } catch (...) {
        sendError(sink, "unknown error in the PostgreSQL driver");
    }
    return nullptr;
}

int prepare(zun_pq_connection* connection, const char* name, const char* sql, const zun_pq_sink* sink) {
    return guarded(sink, [&] { connection->connection->prepare(name, sql); });
}

int executePrepared(zun_pq_connection* connection, const char* name, const zun_pq_text* params, size_t count,
                    const zun_pq_sink* sink) {
    return guarded(sink, [&] {
        const auto values = textParams(params, count);
        pqxx::nontransaction work(*connection->connection);
        sendRows(sink, work.exec_prepared(name, pqxx::prepare::make_dynamic_params(values)));
    });
}

int execute(zun_pq_connection* connection, const char* sql, const zun_pq_text* params, size_t count,
            const zun_pq_sink* sink) {
    return guarded(sink, [&] {
        const auto values = textParams(params, count);
        pqxx::nontransaction work(*connection->connection);
        sendRows(sink, work.exec_params(sql, pqxx::prepare::make_dynamic_params(values)));
    });
}

int close(zun_pq_connection* connection, const zun_pq_sink* sink) {
    std::unique_ptr<zun_pq_connection> owned(connection);
    return guarded(sink, [&] { owned->connection->disconnect(); });
}

constexpr zun_pq_api kApi{
    ZUN_PQ_VERSION, sizeof(zun_pq_api), connect, prepare, executePrepared, execute, close,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zun_pq_api* zun_pq_api_v1(void) { return &kApi; }
