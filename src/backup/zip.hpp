#pragma once

// Zip archives as Odoo's database manager writes and reads them, written as a
// stream (each entry's sizes and checksum follow its data in a data
// descriptor, so an entry of unknown length such as a database dump never
// sits in memory or on disk twice) and read through the central directory.
// ZIP64 records are written where a size, an offset or the number of entries
// needs them and understood when read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zun::backup {

// Whether `name` may be an entry name: relative, '/'-separated, with no empty,
// "." or ".." part, no backslash or control character. Entries are extracted
// under a directory of ours, so anything else could escape it.
bool IsSafeEntryName(std::string_view name);

// How an entry's bytes are kept.
enum class Packing {
    Deflate,  // deflate at the writer's level
    // Deflate's stored blocks: still a deflate entry, as readers that expect
    // only deflate want, for bytes that would not shrink (a JPEG, a PDF)
    // and cost no compression time.
    DeflateStored,
    Store,  // the stored method: the bytes as they are
};

// Whether bytes like `sample` would not shrink under deflate: their bytes
// are spread nearly evenly and a fast deflate of them saves under 3%.
// Samples under 4 KiB are said to shrink.
bool LooksIncompressible(std::string_view sample);

class ZipWriter {
public:
    // Writes to `fd` from its current end (the caller owns `fd`).
    explicit ZipWriter(int fd, int level = 6) : fd_(fd), level_(level) {}

    // Starts entry `name` (IsSafeEntryName), packed as `packing`. `mtime` is
    // a Unix time for the entry's DOS date.
    Status Begin(const std::string& name, std::int64_t mtime, Packing packing = Packing::Deflate);
    // Adds bytes to the entry begun last.
    Status Write(std::string_view bytes);
    // Ends the entry begun last: its data descriptor.
    Status End();
    // An entry holding `bytes`, begun and ended.
    Status Add(const std::string& name, std::string_view bytes, std::int64_t mtime);
    // The central directory and its end records. Nothing may follow.
    Status Finish();

    // Bytes written so far.
    std::uint64_t Offset() const { return offset_; }

    // ZIP64 end records are written from this many entries on; lowered by
    // tests to reach the ZIP64 path without 65,535 entries.
    std::uint64_t zip64EntryThreshold = 0xFFFF;
    // Sizes and offsets from this value on go to ZIP64 fields of the central
    // directory; lowered by tests to reach that path without 4 GiB of data.
    std::uint64_t zip64FieldThreshold = 0xFFFFFFFF;

    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

private:
    struct Entry {
        std::string name;
        std::uint16_t method = 8;
        std::uint16_t dosTime = 0;
        std::uint16_t dosDate = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };
    Status put(std::string_view bytes);
    void startWriteback();
    Status deflateSome(std::string_view input, bool finish);

    int fd_;
    int level_;
    std::uint64_t offset_ = 0;
    std::uint64_t writtenBack_ = 0;  // bytes whose disk writes have been started
    std::vector<Entry> entries_;
    bool open_ = false;
    void* stream_ = nullptr;  // z_stream of the open deflated entry
    std::string buffer_;
};

struct ZipEntry {
    std::string name;
    std::uint16_t method = 0;  // 0 stored, 8 deflate
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of the local header
    bool isDirectory() const { return !name.empty() && name.back() == '/'; }
};

class ZipReader {
public:
    // Reads the central directory of the archive open on `fd` (the caller
    // owns `fd`). Errors: "not a zip archive", "damaged zip archive: ...".
    static Result<ZipReader> Open(int fd);

    const std::vector<ZipEntry>& Entries() const { return entries_; }
    const ZipEntry* Find(std::string_view name) const;

    // Hands the entry's uncompressed bytes to `sink` piece by piece and checks
    // its size and checksum at the end. A sink error ends the read.
    Status Read(const ZipEntry& entry, const std::function<Status(std::string_view)>& sink) const;
    // The whole entry, when it has at most `limit` bytes.
    Result<std::string> ReadAll(const ZipEntry& entry, std::size_t limit) const;

private:
    explicit ZipReader(int fd) : fd_(fd) {}
    Status readDirectory();
    int fd_;
    std::uint64_t fileSize_ = 0;
    std::vector<ZipEntry> entries_;
};

// True when the file starts with a zip local header ("PK\3\4") or is an empty
// archive ("PK\5\6").
bool LooksLikeZip(std::string_view head);

// Deflate packs at most about 1032 bytes into one; an archive whose entries
// claim more than this many bytes per byte of the archive has entries that
// share their data, which only a zip bomb does.
inline constexpr std::uint64_t kMaxExpansion = 1100;

// Whether what `entries` declare can be extracted, before anything is: their
// sizes together at most kMaxExpansion times `archiveSize`, and those whose
// names start with `extracted` (the ones written to disk) within `freeBytes`.
// Reading stops at each entry's declared size (ZipReader::Read).
Status CheckDeclaredSizes(const std::vector<ZipEntry>& entries, std::uint64_t archiveSize, std::string_view extracted,
                          std::uint64_t freeBytes);

}  // namespace zun::backup
