#include "backup/zip.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

namespace zun::backup {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEnd = 0x06054b50;
constexpr std::uint32_t kEnd64 = 0x06064b50;
constexpr std::uint32_t kEnd64Locator = 0x07064b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
// Bit 3: sizes and checksum in a data descriptor; bit 11: names in UTF-8.
constexpr std::uint16_t kFlags = 0x0808;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::size_t kChunk = 256 * 1024;
// The fixed part of a central directory entry, and the largest directory
// read (some 1.5 million entries with names of 100 bytes).
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kMaxDirectory = std::uint64_t(256) << 20;

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

void dosTime(std::int64_t mtime, std::uint16_t& time, std::uint16_t& date) {
    const std::time_t t = static_cast<std::time_t>(mtime);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        time = 0;
        date = (1 << 5) | 1;  // 1980-01-01
        return;
    }
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

z_stream* zs(void* p) { return static_cast<z_stream*>(p); }

Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errorf("write: {}", errno_text(errno)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status readAt(int fd, unsigned char* into, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errorf("read: {}", errno_text(errno)));
        if (n == 0) return fail(errorf("damaged zip archive: it ends early"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

bool IsSafeEntryName(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        // A trailing '/' marks a directory entry: its last part is empty.
        if (part.empty() && end != name.size()) return false;
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool LooksLikeZip(std::string_view head) { return head.starts_with("PK\3\4") || head.starts_with("PK\5\6"); }

ZipWriter::~ZipWriter() {
    if (stream_ != nullptr) {
        deflateEnd(zs(stream_));
        delete zs(stream_);
    }
}

Status ZipWriter::put(std::string_view bytes) {
    buffer_.append(bytes);
    offset_ += bytes.size();
    if (buffer_.size() < kChunk) return {};
    auto written = writeAll(fd_, buffer_);
    buffer_.clear();
    startWriteback();
    return written;
}

// Starts the disk writes of what was written so far every few MiB, so that
// the caller's closing fsync finds little left to do and the archive does
// not pile up in the page cache. Not a file (a pipe): nothing happens.
void ZipWriter::startWriteback() {
    constexpr std::uint64_t kWritebackStep = 8 << 20;
    const std::uint64_t written = offset_ - buffer_.size();
    if (written - writtenBack_ < kWritebackStep) return;
    (void)::sync_file_range(fd_, static_cast<off64_t>(writtenBack_), static_cast<off64_t>(written - writtenBack_),
                            SYNC_FILE_RANGE_WRITE);
    writtenBack_ = written;
}

bool LooksIncompressible(std::string_view sample) {
    constexpr std::size_t kMinSample = 4096;
    if (sample.size() < kMinSample) return false;
    // A byte histogram first: text and most documents are far from even,
    // and then nothing more is spent on them.
    std::array<std::uint32_t, 256> counts{};
    for (char c : sample) ++counts[static_cast<unsigned char>(c)];
    double entropy = 0;
    const double total = static_cast<double>(sample.size());
    for (std::uint32_t count : counts) {
        if (count == 0) continue;
        const double p = count / total;
        entropy -= p * std::log2(p);
    }
    if (entropy < 7.5) return false;
    // Even bytes may still repeat in long runs; a fast deflate tells.
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::vector<unsigned char> out(deflateBound(&stream, static_cast<uLong>(sample.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sample.data()));
    stream.avail_in = static_cast<uInt>(sample.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int code = deflate(&stream, Z_FINISH);
    const std::size_t packed = out.size() - stream.avail_out;
    deflateEnd(&stream);
    return code == Z_STREAM_END && packed * 100 >= sample.size() * 97;
}

Status ZipWriter::Begin(const std::string& name, std::int64_t mtime, Packing packing) {
    const bool store = packing == Packing::Store;
    if (open_) return fail(errorf("zip entry {} begun before the last one ended", name));
    if (!IsSafeEntryName(name)) return fail(errorf("invalid zip entry name {:?}", name));
    if (name.size() > kMax16) return fail(errorf("zip entry name too long"));
    Entry entry{.name = name, .method = static_cast<std::uint16_t>(store ? 0 : 8), .offset = offset_};
    dosTime(mtime, entry.dosTime, entry.dosDate);
    // The sizes are not known yet: every entry carries a ZIP64 field in its
    // local header, so its data descriptor has room for any size.
    std::string header;
    put32(header, kLocalHeader);
    put16(header, kVersionZip64);
    put16(header, kFlags);
    put16(header, entry.method);
    put16(header, entry.dosTime);
    put16(header, entry.dosDate);
    put32(header, 0);
    put32(header, kMax32);
    put32(header, kMax32);
    put16(header, static_cast<std::uint16_t>(name.size()));
    put16(header, 20);
    header += name;
    put16(header, kZip64Extra);
    put16(header, 16);
    put64(header, 0);
    put64(header, 0);
    if (auto written = put(header); !written) return written;
    if (!store) {
        auto* stream = new z_stream{};
        const int level = packing == Packing::DeflateStored ? Z_NO_COMPRESSION : level_;
        if (deflateInit2(stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            delete stream;
            return fail(errorf("cannot start deflate"));
        }
        stream_ = stream;
    }
    entries_.push_back(std::move(entry));
    open_ = true;
    return {};
}

Status ZipWriter::deflateSome(std::string_view input, bool finish) {
    z_stream* stream = zs(stream_);
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream->avail_in = static_cast<uInt>(input.size());
    char out[64 * 1024];
    int code = Z_OK;
    do {
        stream->next_out = reinterpret_cast<Bytef*>(out);
        stream->avail_out = sizeof out;
        code = deflate(stream, finish ? Z_FINISH : Z_NO_FLUSH);
        if (code == Z_STREAM_ERROR) return fail(errorf("deflate failed"));
        const std::size_t produced = sizeof out - stream->avail_out;
        entries_.back().compressed += produced;
        if (auto written = put({out, produced}); !written) return written;
    } while (stream->avail_out == 0 || (finish && code != Z_STREAM_END));
    return {};
}

Status ZipWriter::Write(std::string_view bytes) {
    if (!open_) return fail(errorf("zip write outside an entry"));
    Entry& entry = entries_.back();
    entry.size += bytes.size();
    while (!bytes.empty()) {
        // crc32 and deflate take at most a uInt at a time.
        const std::string_view piece = bytes.substr(0, std::numeric_limits<uInt>::max() / 2);
        entry.crc = static_cast<std::uint32_t>(
            crc32(entry.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
        if (stream_ != nullptr) {
            if (auto done = deflateSome(piece, false); !done) return done;
        } else {
            entry.compressed += piece.size();
            if (auto written = put(piece); !written) return written;
        }
        bytes.remove_prefix(piece.size());
    }
    return {};
}

Status ZipWriter::End() {
    if (!open_) return fail(errorf("zip entry ended twice"));
    if (stream_ != nullptr) {
        if (auto done = deflateSome({}, true); !done) return done;
        deflateEnd(zs(stream_));
        delete zs(stream_);
        stream_ = nullptr;
    }
    const Entry& entry = entries_.back();
    std::string descriptor;
    put32(descriptor, kDataDescriptor);
    put32(descriptor, entry.crc);
    put64(descriptor, entry.compressed);
    put64(descriptor, entry.size);
    open_ = false;
    return put(descriptor);
}

Status ZipWriter::Add(const std::string& name, std::string_view bytes, std::int64_t mtime) {
    if (auto begun = Begin(name, mtime); !begun) return begun;
    if (auto written = Write(bytes); !written) return written;
    return End();
}

Status ZipWriter::Finish() {
    if (open_) return fail(errorf("zip finished inside an entry"));
    const std::uint64_t directoryOffset = offset_;
    for (const Entry& entry : entries_) {
        const auto field = [&](std::uint64_t v) { return v >= zip64FieldThreshold ? kMax32 : clamp32(v); };
        std::string extra;
        if (entry.size >= zip64FieldThreshold) put64(extra, entry.size);
        if (entry.compressed >= zip64FieldThreshold) put64(extra, entry.compressed);
        if (entry.offset >= zip64FieldThreshold) put64(extra, entry.offset);
        if (!extra.empty()) {
            std::string head;
            put16(head, kZip64Extra);
            put16(head, static_cast<std::uint16_t>(extra.size()));
            extra = head + extra;
        }
        std::string header;
        put32(header, kCentralHeader);
        put16(header, (3 << 8) | kVersionZip64);  // made on Unix
        put16(header, extra.empty() ? kVersionDeflate : kVersionZip64);
        put16(header, kFlags);
        put16(header, entry.method);
        put16(header, entry.dosTime);
        put16(header, entry.dosDate);
        put32(header, entry.crc);
        put32(header, field(entry.compressed));
        put32(header, field(entry.size));
        put16(header, static_cast<std::uint16_t>(entry.name.size()));
        put16(header, static_cast<std::uint16_t>(extra.size()));
        put16(header, 0);  // comment
        put16(header, 0);  // disk
        put16(header, 0);  // internal attributes
        put32(header, static_cast<std::uint32_t>(0100644) << 16);
        put32(header, field(entry.offset));
        header += entry.name;
        header += extra;
        if (auto written = put(header); !written) return written;
    }
    const std::uint64_t directorySize = offset_ - directoryOffset;
    const std::uint64_t count = entries_.size();
    std::string end;
    if (count >= zip64EntryThreshold || directoryOffset >= kMax32 || directorySize >= kMax32) {
        const std::uint64_t end64Offset = offset_;
        put32(end, kEnd64);
        put64(end, 44);
        put16(end, (3 << 8) | kVersionZip64);
        put16(end, kVersionZip64);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, directorySize);
        put64(end, directoryOffset);
        put32(end, kEnd64Locator);
        put32(end, 0);
        put64(end, end64Offset);
        put32(end, 1);
    }
    const bool manyEntries = count >= zip64EntryThreshold || count >= kMax16;
    put32(end, kEnd);
    put16(end, 0);
    put16(end, 0);
    put16(end, manyEntries ? kMax16 : static_cast<std::uint16_t>(count));
    put16(end, manyEntries ? kMax16 : static_cast<std::uint16_t>(count));
    put32(end, clamp32(directorySize));
    put32(end, clamp32(directoryOffset));
    put16(end, 0);
    if (auto written = put(end); !written) return written;
    auto flushed = writeAll(fd_, buffer_);
    buffer_.clear();
    return flushed;
}

Result<ZipReader> ZipReader::Open(int fd) {
    ZipReader reader(fd);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return fail(errorf("seek: {}", errno_text(errno)));
    reader.fileSize_ = static_cast<std::uint64_t>(size);
    if (auto read = reader.readDirectory(); !read) return fail(read.error());
    return reader;
}

Status ZipReader::readDirectory() {
    constexpr std::uint64_t kEndSize = 22;
    if (fileSize_ < kEndSize) return fail(errorf("not a zip archive"));
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize_, kEndSize + kMax16);
    std::vector<unsigned char> tail(tailSize);
    if (auto read = readAt(fd_, tail.data(), tail.size(), fileSize_ - tailSize); !read) return read;
    std::optional<std::size_t> endAt;
    for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
        if (get32(&tail[i]) == kEnd && i + kEndSize + get16(&tail[i + 20]) == tail.size()) {
            endAt = i;
            break;
        }
    }
    if (!endAt) return fail(errorf("not a zip archive"));
    const unsigned char* end = &tail[*endAt];
    std::uint64_t count = get16(end + 10);
    std::uint64_t directorySize = get32(end + 12);
    std::uint64_t directoryOffset = get32(end + 16);
    const std::uint64_t endOffset = fileSize_ - tailSize + *endAt;
    if (endOffset >= 20) {
        unsigned char locator[20];
        if (auto read = readAt(fd_, locator, sizeof locator, endOffset - 20); !read) return read;
        if (get32(locator) == kEnd64Locator) {
            const std::uint64_t end64Offset = get64(locator + 8);
            unsigned char end64[56];
            if (end64Offset > endOffset || sizeof end64 > endOffset - end64Offset) {
                return fail(errorf("damaged zip archive: bad ZIP64 locator"));
            }
            if (auto read = readAt(fd_, end64, sizeof end64, end64Offset); !read) return read;
            if (get32(end64) != kEnd64) return fail(errorf("damaged zip archive: no ZIP64 end record"));
            count = get64(end64 + 32);
            directorySize = get64(end64 + 40);
            directoryOffset = get64(end64 + 48);
        }
    }
    if (directoryOffset > fileSize_ || directorySize > fileSize_ - directoryOffset) {
        return fail(errorf("damaged zip archive: central directory out of bounds"));
    }
    // The directory is read whole: a size claimed by a damaged or hostile
    // record must not decide how much memory that takes.
    if (directorySize > kMaxDirectory) {
        return fail(errorf("damaged zip archive: a central directory of {} bytes is more than the {} MiB read",
                           directorySize, kMaxDirectory >> 20));
    }
    if (count > directorySize / kCentralHeaderSize) {
        return fail(errorf("damaged zip archive: {} entries cannot fit in a central directory of {} bytes", count,
                           directorySize));
    }
    std::vector<unsigned char> directory(directorySize);
    if (auto read = readAt(fd_, directory.data(), directory.size(), directoryOffset); !read) return read;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at + 46 > directory.size() || get32(&directory[at]) != kCentralHeader) {
            return fail(errorf("damaged zip archive: bad central directory entry {}", i + 1));
        }
        const unsigned char* h = &directory[at];
        const std::size_t nameLength = get16(h + 28);
        const std::size_t extraLength = get16(h + 30);
        const std::size_t commentLength = get16(h + 32);
        if (at + 46 + nameLength + extraLength + commentLength > directory.size()) {
            return fail(errorf("damaged zip archive: bad central directory entry {}", i + 1));
        }
        ZipEntry entry;
        entry.method = get16(h + 10);
        entry.crc = get32(h + 16);
        entry.compressed = get32(h + 20);
        entry.size = get32(h + 24);
        entry.offset = get32(h + 42);
        entry.name.assign(reinterpret_cast<const char*>(h + 46), nameLength);
        const unsigned char* extra = h + 46 + nameLength;
        for (std::size_t e = 0; e + 4 <= extraLength;) {
            const std::uint16_t id = get16(extra + e);
            const std::size_t length = get16(extra + e + 2);
            if (e + 4 + length > extraLength) break;
            if (id == kZip64Extra) {
                const unsigned char* field = extra + e + 4;
                std::size_t used = 0;
                for (std::uint64_t* value : {&entry.size, &entry.compressed, &entry.offset}) {
                    if (*value != kMax32) continue;
                    if (used + 8 > length) return fail(errorf("damaged zip archive: short ZIP64 field"));
                    *value = get64(field + used);
                    used += 8;
                }
            }
            e += 4 + length;
        }
        if (entry.offset > fileSize_ || entry.compressed > fileSize_) {
            return fail(errorf("damaged zip archive: entry {} lies beyond the end of the file", i + 1));
        }
        entries_.push_back(std::move(entry));
        at += 46 + nameLength + extraLength + commentLength;
    }
    return {};
}

const ZipEntry* ZipReader::Find(std::string_view name) const {
    for (const auto& entry : entries_) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

Status ZipReader::Read(const ZipEntry& entry, const std::function<Status(std::string_view)>& sink) const {
    if (entry.method != 0 && entry.method != 8) {
        return fail(
            errorf("zip entry {} uses compression method {}, which is not supported", entry.name, entry.method));
    }
    unsigned char local[30];
    if (auto read = readAt(fd_, local, sizeof local, entry.offset); !read) return read;
    if (get32(local) != kLocalHeader) return fail(errorf("damaged zip archive: no local header for {}", entry.name));
    std::uint64_t at = entry.offset + 30 + get16(local + 26) + get16(local + 28);
    if (at > fileSize_ || entry.compressed > fileSize_ - at) {
        return fail(errorf("damaged zip archive: entry {} out of bounds", entry.name));
    }
    z_stream stream{};
    if (entry.method == 8 && inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(errorf("cannot start inflate"));
    struct Guard {
        z_stream* s;
        bool on;
        ~Guard() {
            if (on) inflateEnd(s);
        }
    } guard{&stream, entry.method == 8};

    std::vector<unsigned char> in(kChunk);
    std::vector<unsigned char> out(kChunk);
    std::uint64_t left = entry.compressed;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    auto emit = [&](const unsigned char* data, std::size_t size) -> Status {
        produced += size;
        if (produced > entry.size) return fail(errorf("damaged zip archive: entry {} is longer than said", entry.name));
        crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
        return sink({reinterpret_cast<const char*>(data), size});
    };
    bool ended = entry.method == 0;
    while (left > 0) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        if (auto read = readAt(fd_, in.data(), size, at); !read) return read;
        at += size;
        left -= size;
        if (entry.method == 0) {
            if (auto sent = emit(in.data(), size); !sent) return sent;
            continue;
        }
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(size);
        while (stream.avail_in > 0 && !ended) {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            const int code = inflate(&stream, Z_NO_FLUSH);
            if (code != Z_OK && code != Z_STREAM_END) {
                return fail(errorf("damaged zip archive: entry {} does not inflate", entry.name));
            }
            if (auto sent = emit(out.data(), out.size() - stream.avail_out); !sent) return sent;
            ended = code == Z_STREAM_END;
        }
    }
    // Output still held by inflate once all input is in.
    while (!ended) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int code = inflate(&stream, Z_FINISH);
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
            return fail(errorf("damaged zip archive: entry {} does not inflate", entry.name));
        }
        const std::size_t size = out.size() - stream.avail_out;
        if (auto sent = emit(out.data(), size); !sent) return sent;
        ended = code == Z_STREAM_END;
        if (!ended && size == 0) return fail(errorf("damaged zip archive: entry {} ends early", entry.name));
    }
    if (produced != entry.size || crc != entry.crc) {
        return fail(errorf("damaged zip archive: entry {} fails its checksum", entry.name));
    }
    return {};
}

Result<std::string> ZipReader::ReadAll(const ZipEntry& entry, std::size_t limit) const {
    if (entry.size > limit) return fail(errorf("zip entry {} is larger than {} bytes", entry.name, limit));
    std::string text;
    auto read = Read(entry, [&](std::string_view bytes) -> Status {
        text.append(bytes);
        return {};
    });
    if (!read) return fail(read.error());
    return text;
}

}  // namespace zun::backup
