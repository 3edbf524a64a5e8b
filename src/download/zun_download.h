/* The one entry point of the download plugin zun-download.so.
 *
 * Downloads from the internet (base images, their checksums) go through
 * libcurl, which does redirects, proxies (http_proxy, https_proxy, no_proxy)
 * and certificate checks well, but maps some forty libraries when linked. The
 * plugin (and the object store's zun-s3.so) alone are linked with libcurl;
 * zun opens it on the first download (download/loader.hpp), so no other
 * command pays for it.
 *
 * The plugin exports one C function, ZUN_DOWNLOAD_SYMBOL, taking one
 * struct zun_download. The struct starts with its version and size; a plugin
 * answers a struct it does not know with ZUN_DOWNLOAD_UNSUPPORTED and touches
 * nothing else. Change the layout only by adding fields at the end (raise
 * ZUN_DOWNLOAD_VERSION) or by a new version number.
 */
#ifndef ZUN_DOWNLOAD_H
#define ZUN_DOWNLOAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUN_DOWNLOAD_VERSION 1u
#define ZUN_DOWNLOAD_SYMBOL "zun_download_get"
#define ZUN_DOWNLOAD_TEXT_SIZE 256

enum zun_download_outcome {
    ZUN_DOWNLOAD_OK = 0,          /* the final answer was 200; all of its body went to on_body */
    ZUN_DOWNLOAD_BAD_STATUS = 1,  /* the final answer was not 200 (status, reason); no body went to on_body */
    ZUN_DOWNLOAD_STOPPED = 2,     /* on_body returned non-zero; the transfer was abandoned */
    ZUN_DOWNLOAD_FAILED = 3,      /* the transfer failed (error): name, connection, TLS, protocol ... */
    ZUN_DOWNLOAD_UNSUPPORTED = 4, /* version or size of the struct not understood */
};

struct zun_download {
    /* Set by the caller. */
    uint32_t version; /* ZUN_DOWNLOAD_VERSION */
    uint32_t size;    /* sizeof(struct zun_download) */
    const char* url;  /* http or https only; redirects are followed (at most 10, http or https) */
    void* user;       /* handed to the callbacks */
    /* A piece of the body of a 200 answer, in order; non-zero stops the transfer. */
    int (*on_body)(void* user, const char* data, size_t size);
    /* After each piece: bytes so far and the announced size (0 if unknown). May be null. */
    void (*on_progress)(void* user, uint64_t received, uint64_t total);

    /* Set by the plugin. */
    int outcome;                         /* enum zun_download_outcome */
    long status;                         /* status code of the final answer, 0 when there was none */
    char reason[ZUN_DOWNLOAD_TEXT_SIZE]; /* its reason phrase as the server sent it, possibly empty */
    char error[ZUN_DOWNLOAD_TEXT_SIZE];  /* for ZUN_DOWNLOAD_FAILED: what went wrong */
};

/* Runs the transfer described by `transfer` and returns its outcome (also
 * stored in transfer->outcome). Blocks until done; installs no signal
 * handlers; safe to call again. */
typedef int (*zun_download_fn)(struct zun_download* transfer);

#ifdef __cplusplus
}
#endif

#endif /* ZUN_DOWNLOAD_H */
