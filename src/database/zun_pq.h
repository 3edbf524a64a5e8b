/* The one entry point of the PostgreSQL plugin zun-pq.so.
 *
 * libpqxx and libpq (and through it libssl, libcrypto, GSSAPI, LDAP ...) are
 * linked into the plugin only; zun opens it on the first OpenDatabase
 * (database/database.cpp), so commands that use no database never map them.
 *
 * The plugin exports one C function, ZUN_PQ_SYMBOL, which returns a table of
 * functions. The table starts with its version and size; a caller checks
 * both. Change the table only by adding functions at the end (raise
 * ZUN_PQ_VERSION) or by a new symbol.
 *
 * Every function reports what it produced through a struct zun_pq_sink: the
 * columns and rows of a result, or the text of an error. No exception or
 * C++ type crosses this boundary.
 */
#ifndef ZUN_PQ_H
#define ZUN_PQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUN_PQ_VERSION 1u
#define ZUN_PQ_SYMBOL "zun_pq_api_v1"

/* An open connection, owned by the plugin. */
struct zun_pq_connection;

/* A text value given to a statement, not terminated by the caller. */
struct zun_pq_text {
    const char* data;
    size_t size;
};

/* Called by the plugin, in this order: every column, then for each row
 * row() and its values; or error() once. Any callback may be null. */
struct zun_pq_sink {
    void* user;
    void (*column)(void* user, const char* name, size_t size);
    void (*row)(void* user);
    void (*value)(void* user, const char* data, size_t size); /* data null: SQL NULL */
    void (*error)(void* user, const char* text, size_t size); /* the driver's message */
};

struct zun_pq_api {
    uint32_t version; /* ZUN_PQ_VERSION */
    uint32_t size;    /* sizeof(struct zun_pq_api) */

    /* Opens a connection from a libpq connection string. Null on failure,
     * with *no_answer set to 1 when the server could not be reached and 0
     * for any other failure. */
    struct zun_pq_connection* (*connect)(const char* conninfo, int* no_answer, const struct zun_pq_sink* sink);
    /* Prepares `sql` under `name`. 0 on success. */
    int (*prepare)(struct zun_pq_connection* connection, const char* name, const char* sql,
                   const struct zun_pq_sink* sink);
    /* Runs a prepared statement with text parameters on its own (it commits
     * when it succeeds); its result goes to the sink. 0 on success. */
    int (*execute_prepared)(struct zun_pq_connection* connection, const char* name, const struct zun_pq_text* params,
                            size_t count, const struct zun_pq_sink* sink);
    /* Runs one statement with text parameters outside any transaction
     * block; its result goes to the sink. 0 on success. */
    int (*execute)(struct zun_pq_connection* connection, const char* sql, const struct zun_pq_text* params,
                   size_t count, const struct zun_pq_sink* sink);
    /* Closes and frees the connection, also when closing fails (then the
     * error goes to the sink, which may be null, and the result is not 0). */
    int (*close)(struct zun_pq_connection* connection, const struct zun_pq_sink* sink);
};

typedef const struct zun_pq_api* (*zun_pq_api_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* ZUN_PQ_H */
