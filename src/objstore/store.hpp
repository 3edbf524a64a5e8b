#pragma once

// An S3-compatible object store (Amazon S3, Backblaze B2, MinIO ...):
// upload of a file (one PUT, or a multipart upload above the part size),
// listing under a prefix, download into a file, deletion. Requests are
// signed with AWS Signature V4 and addressed path-style
// (<endpoint>/<bucket>/<key>). Pure: settings in, values and errors out.
//
// Errors never carry the secret key. An error answer of the store reads
// "<Code>: <Message>" ("SignatureDoesNotMatch: The request signature ...");
// a request that got no answer names the endpoint:
// "cannot reach the object store at <endpoint>: <reason>".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zun::objstore {

inline constexpr std::uint64_t kDefaultPartSize = 32ull << 20;
// Stores accept at most this many parts in one upload; larger files get larger parts.
inline constexpr std::uint64_t kMaxParts = 10000;

struct Settings {
    std::string endpoint;  // "https://s3.us-west-004.backblazeb2.com"; without a scheme, https
    std::string access_key;
    std::string secret_key;
    std::string bucket;
    std::string region;                          // empty: RegionOf(endpoint)
    std::uint64_t part_size = kDefaultPartSize;  // uploads go in parts of this size, the last one shorter
    int max_keys = 0;                            // objects per listing page; 0: the store's own
    long connect_timeout_ms = 15000;
    long stall_seconds = 60;  // a request that moves no byte for this long fails
    // A request that got no answer or a 500/502/503/504 (stores ask clients to retry those) is
    // sent again, up to `attempts` times in all, after retry_delay_ms, then twice that, ...
    // Downloads are not repeated: their bytes may have gone to the file already.
    int attempts = 3;
    long retry_delay_ms = 1000;
};

struct ObjectInfo {
    std::string key;
    std::uint64_t size = 0;
    std::string last_modified;  // as the store gives it: "2026-12-16T19:25:00.000Z"
};

// Bytes moved so far and the total; returning false stops the transfer,
// which then fails with ErrCancelled. A part sent again counts again.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// The transfer was stopped by its progress callback.
extern const Error ErrCancelled;
// The object does not exist (a 404 answer).
extern const Error ErrNoSuchKey;

// The signing region: the label after "s3." of an endpoint host of the form
// s3.<region>.<domain> ("s3.us-west-004.backblazeb2.com" -> "us-west-004"),
// else "us-east-1".
std::string RegionOf(std::string_view endpoint);

// Uploads `file` as `key` through a multipart upload (parts of
// settings.part_size or more, streamed from the file; an empty file by one
// PUT), so the object appears only when complete: on any failure the upload
// is aborted, and one killed outright is never completed, so never listed.
Status Upload(const Settings& settings, std::string_view key, const std::filesystem::path& file,
              const Progress& progress = {});

// Every object whose key starts with `prefix`, in key order, across pages.
Result<std::vector<ObjectInfo>> List(const Settings& settings, std::string_view prefix);

// Downloads `key` into a private temporary file beside `dest`, renamed to
// `dest` once complete; nothing is left behind on failure.
Status Download(const Settings& settings, std::string_view key, const std::filesystem::path& dest,
                const Progress& progress = {});

// Deletes `key`; fails with ErrNoSuchKey when it does not exist.
Status Remove(const Settings& settings, std::string_view key);

}  // namespace zun::objstore
