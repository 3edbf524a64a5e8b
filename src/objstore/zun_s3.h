/* The one entry point of the object-store plugin zun-s3.so.
 *
 * Backups go to S3-compatible object stores over HTTP(S) through libcurl,
 * which maps some forty libraries when linked. The plugin is the only part of
 * the object store linked with libcurl; zun opens it on the first request to
 * a store (objstore/http.cpp), so no other command maps libcurl.
 *
 * The plugin makes one HTTP exchange per call: the request as given (the
 * caller signs it; nothing secret is handed to the plugin but the signature
 * in the headers), the body read through on_send, the answer's body handed
 * to on_body whatever its status. No redirect is followed: a signed request
 * is valid for one address only.
 *
 * The struct starts with its version and size; a plugin answers a struct it
 * does not know with ZUN_S3_UNSUPPORTED and touches nothing else. Change the
 * layout only by adding fields at the end or by a new version number.
 */
#ifndef ZUN_S3_H
#define ZUN_S3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUN_S3_VERSION 1u
#define ZUN_S3_SYMBOL "zun_s3_exchange"
#define ZUN_S3_TEXT_SIZE 256

enum zun_s3_outcome {
    ZUN_S3_OK = 0,          /* an answer came (any status); its body went to on_body */
    ZUN_S3_STOPPED = 1,     /* on_send or on_body asked to stop; the exchange was abandoned */
    ZUN_S3_FAILED = 2,      /* no complete answer (error): name, connection, TLS, time-out ... */
    ZUN_S3_UNSUPPORTED = 3, /* version or size of the struct not understood */
};

/* Returned by on_send to stop the exchange. */
#define ZUN_S3_SEND_STOP ((size_t)-1)

struct zun_s3_request {
    /* Set by the caller. */
    uint32_t version;           /* ZUN_S3_VERSION */
    uint32_t size;              /* sizeof(struct zun_s3_request) */
    const char* method;         /* "GET", "HEAD", "PUT", "POST", "DELETE" */
    const char* url;            /* http or https, the path and query already encoded */
    const char* const* headers; /* "Name: value" lines, ended by NULL */
    uint64_t body_size;         /* bytes of request body on_send will give (0: none) */
    long connect_timeout_ms;    /* 0: the library's default */
    long low_speed_seconds;     /* abandon when under 1 byte/s for this long (0: never) */
    void* user;                 /* handed to the callbacks */
    /* Fills up to `size` bytes of the request body; returns the count, or ZUN_S3_SEND_STOP. */
    size_t (*on_send)(void* user, char* buffer, size_t size);
    /* A piece of the answer's body, in order; non-zero stops the exchange.
     * status and content_length are set before the first piece. */
    int (*on_body)(void* user, const char* data, size_t size);

    /* Set by the plugin. */
    int outcome;                  /* enum zun_s3_outcome */
    long status;                  /* status code of the answer, 0 when there was none */
    uint64_t content_length;      /* the answer's announced body size, 0 when unknown */
    char etag[ZUN_S3_TEXT_SIZE];  /* the answer's ETag header, quotes kept, possibly empty */
    char error[ZUN_S3_TEXT_SIZE]; /* for ZUN_S3_FAILED: what went wrong */
};

/* Runs the exchange described by `request` and returns its outcome (also
 * stored in request->outcome). Blocks until done; installs no signal
 * handlers; safe to call again. */
typedef int (*zun_s3_exchange_fn)(struct zun_s3_request* request);

#ifdef __cplusplus
}
#endif

#endif /* ZUN_S3_H */
