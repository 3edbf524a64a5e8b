// The zip writer and reader: entries written as a stream read back byte for
// byte, by us and by Python's zipfile (the reader Odoo uses); ZIP64 records;
// damaged archives and unsafe names refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/manifest.hpp"
#include "backup/zip.hpp"

#include <nlohmann/json.hpp>

namespace zun::backup {
namespace {

namespace fs = std::filesystem;

class TempFile {
public:
    TempFile() {
        std::string pattern = (fs::temp_directory_path() / "zun-zip-test-XXXXXX").string();
        fd_ = ::mkstemp(pattern.data());
        path_ = pattern;
    }
    ~TempFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    std::string bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void overwrite(std::size_t at, char value) const { ASSERT_EQ(::pwrite(fd_, &value, 1, static_cast<off_t>(at)), 1); }

private:
    int fd_;
    fs::path path_;
};

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

std::string readEntry(const ZipReader& zip, std::string_view name) {
    const ZipEntry* entry = zip.Find(name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return {};
    auto text = zip.ReadAll(*entry, 64 << 20);
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : std::string();
}

// Python's zipfile (what Odoo reads and writes zips with) lists and checks the archive.
std::string pythonListing(const fs::path& path) {
    const std::string command =
        "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "assert z.testzip() is None; print(\",\".join(f\"{i.filename}:{i.file_size}\" "
        "for i in z.infolist()))' " +
        path.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(ZipTest, StreamedEntriesReadBackAndPythonAgrees) {
    TempFile file;
    const std::string big = randomBytes(3 << 20, 1) + std::string(2 << 20, 'a');  // incompressible, then not
    {
        ZipWriter zip(file.fd());
        ASSERT_TRUE(zip.Begin("dump.sql", 1700000000));
        for (std::size_t at = 0; at < big.size(); at += 65537)
            ASSERT_TRUE(zip.Write(std::string_view(big).substr(at, 65537)));
        ASSERT_TRUE(zip.End());
        ASSERT_TRUE(zip.Add("filestore/ab/abcdef", "one", 1700000000));
        ASSERT_TRUE(zip.Add("empty", "", 0));
        ASSERT_TRUE(zip.Begin("stored", 1700000000, Packing::Store));
        ASSERT_TRUE(zip.Write("kept as it is"));
        ASSERT_TRUE(zip.End());
        ASSERT_TRUE(zip.Finish());
    }
    auto zip = ZipReader::Open(file.fd());
    ASSERT_TRUE(zip) << zip.error().message();
    ASSERT_EQ(zip->Entries().size(), 4u);
    EXPECT_EQ(readEntry(*zip, "dump.sql"), big);
    EXPECT_EQ(readEntry(*zip, "filestore/ab/abcdef"), "one");
    EXPECT_EQ(readEntry(*zip, "empty"), "");
    EXPECT_EQ(readEntry(*zip, "stored"), "kept as it is");
    EXPECT_EQ(zip->Find("stored")->method, 0);
    EXPECT_EQ(pythonListing(file.path()),
              fmt::format("dump.sql:{},filestore/ab/abcdef:3,empty:0,stored:13", big.size()));
}

TEST(ZipTest, LooksIncompressibleSpotsBytesThatWouldNotShrink) {
    std::string hex;
    for (unsigned char c : randomBytes(8192, 3)) hex += fmt::format("{:02x}", c);
    std::string repeated;  // even bytes, but one kilobyte over and over
    for (int i = 0; i < 16; ++i) repeated += randomBytes(1024, 4);
    std::string words;
    while (words.size() < 16384) words += "partner invoice journal entry ";
    const struct {
        const char* what;
        std::string sample;
        bool incompressible;
    } cases[] = {
        {"random bytes", randomBytes(16384, 2), true},
        {"random bytes, too few to tell", randomBytes(4000, 2), false},
        {"hexadecimal text", hex, false},
        {"a repeated random block", repeated, false},
        {"words", words, false},
        {"zeros", std::string(16384, '\0'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(LooksIncompressible(c.sample), c.incompressible) << c.what;
}

TEST(ZipTest, DeflateStoredEntriesAreDeflateOfTheirOwnSize) {
    TempFile file;
    const std::string noise = randomBytes(300000, 5);
    {
        ZipWriter zip(file.fd());
        ASSERT_TRUE(zip.Begin("filestore/aa/photo", 1700000000, Packing::DeflateStored));
        ASSERT_TRUE(zip.Write(std::string_view(noise).substr(0, 100000)));
        ASSERT_TRUE(zip.Write(std::string_view(noise).substr(100000)));
        ASSERT_TRUE(zip.End());
        ASSERT_TRUE(zip.Begin("filestore/bb/text", 1700000000, Packing::DeflateStored));
        ASSERT_TRUE(zip.Write(std::string(100000, 'x')));
        ASSERT_TRUE(zip.End());
        ASSERT_TRUE(zip.Finish());
    }
    auto zip = ZipReader::Open(file.fd());
    ASSERT_TRUE(zip) << zip.error().message();
    for (const ZipEntry& entry : zip->Entries()) {
        EXPECT_EQ(entry.method, 8) << entry.name;  // deflate, as Odoo writes every entry
        // Stored blocks: five bytes of framing for each block of up to 64 KiB.
        EXPECT_GE(entry.compressed, entry.size) << entry.name;
        EXPECT_LE(entry.compressed, entry.size + 5 * (entry.size / 16384 + 1)) << entry.name;
    }
    EXPECT_EQ(readEntry(*zip, "filestore/aa/photo"), noise);
    EXPECT_EQ(readEntry(*zip, "filestore/bb/text"), std::string(100000, 'x'));
    EXPECT_EQ(pythonListing(file.path()), "filestore/aa/photo:300000,filestore/bb/text:100000");
}

TEST(ZipTest, Zip64RecordsAndFieldsAreWrittenAndRead) {
    TempFile file;
    {
        ZipWriter zip(file.fd());
        zip.zip64EntryThreshold = 2;  // the records that 65,535 entries would need
        zip.zip64FieldThreshold = 1;  // every size and offset past 4 GiB
        ASSERT_TRUE(zip.Add("a", "first", 0));
        ASSERT_TRUE(zip.Add("b", "second", 0));
        ASSERT_TRUE(zip.Add("c", "third", 0));
        ASSERT_TRUE(zip.Finish());
    }
    const std::string bytes = file.bytes();
    EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
    EXPECT_NE(bytes.find(std::string("PK\x06\x07", 4)), std::string::npos);
    auto zip = ZipReader::Open(file.fd());
    ASSERT_TRUE(zip) << zip.error().message();
    ASSERT_EQ(zip->Entries().size(), 3u);
    EXPECT_EQ(zip->Entries()[2].size, 5u);
    EXPECT_GT(zip->Entries()[2].offset, 0u);
    EXPECT_EQ(readEntry(*zip, "b"), "second");
    EXPECT_EQ(readEntry(*zip, "c"), "third");
    EXPECT_EQ(pythonListing(file.path()), "a:5,b:6,c:5");
}

// An archive Python writes with ZIP64 fields in its central directory (as it
// does for entries it is told may pass 4 GiB) is read through them.
TEST(ZipTest, ReadsZip64FieldsThatPythonWrites) {
    TempFile file;
    const std::string command =
        "/usr/bin/python3 -c 'import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED, allowZip64=True) as z:\n"
        "    z.writestr(\"dump.sql\", b\"select 1;\\n\" * 1000)\n"
        "    with z.open(\"big\", \"w\", force_zip64=True) as f: f.write(b\"x\" * 70000)\n"
        "    z.writestr(\"after\", b\"tail\")' " +
        file.path().string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto zip = ZipReader::Open(file.fd());
    ASSERT_TRUE(zip) << zip.error().message();
    EXPECT_EQ(readEntry(*zip, "dump.sql"), [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "select 1;\n";
        return s;
    }());
    EXPECT_EQ(readEntry(*zip, "big"), std::string(70000, 'x'));
    EXPECT_EQ(readEntry(*zip, "after"), "tail");
}

TEST(ZipTest, DamagedArchivesAreRefused) {
    TempFile notZip;
    ASSERT_EQ(::write(notZip.fd(), "just some text that is not an archive", 37), 37);
    auto opened = ZipReader::Open(notZip.fd());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "not a zip archive");

    TempFile file;
    {
        ZipWriter zip(file.fd(), 0);
        ASSERT_TRUE(zip.Add("entry", "payload that will be damaged", 0));
        ASSERT_TRUE(zip.Finish());
    }
    // Level 0 deflate keeps the text: change one byte of it.
    const std::size_t at = file.bytes().find("payload");
    ASSERT_NE(at, std::string::npos);
    file.overwrite(at, 'P');
    auto zip = ZipReader::Open(file.fd());
    ASSERT_TRUE(zip);
    auto read = zip->ReadAll(zip->Entries().front(), 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "damaged zip archive: entry entry fails its checksum");
}

// The end records of a ZIP64 archive written at `at` (the file before it left
// as a hole): a central directory of `directorySize` bytes at offset 0 holding
// `count` entries.
void writeZip64Tail(int fd, std::uint64_t at, std::uint64_t count, std::uint64_t directorySize) {
    std::string tail;
    auto put = [&tail](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) tail += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(0x06064b50, 4);  // ZIP64 end record
    put(44, 8);
    put(45, 2);
    put(45, 2);
    put(0, 4);
    put(0, 4);
    put(count, 8);
    put(count, 8);
    put(directorySize, 8);
    put(0, 8);           // directory offset
    put(0x07064b50, 4);  // its locator
    put(0, 4);
    put(at, 8);
    put(1, 4);
    put(0x06054b50, 4);  // end record, every field saying "see ZIP64"
    put(0, 4);
    put(0xffff, 2);
    put(0xffff, 2);
    put(0xffffffff, 4);
    put(0xffffffff, 4);
    put(0, 2);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(at)), static_cast<ssize_t>(tail.size()));
}

// Records that claim more than the file holds, or a directory far larger
// than any backup needs, are refused before anything is allocated for them.
TEST(ZipTest, Zip64ClaimsBeyondTheFileAreRefused) {
    constexpr std::uint64_t GiB = std::uint64_t(1) << 30;
    struct Case {
        const char* name;
        std::uint64_t fileHole;  // the (sparse) bytes before the end records
        std::uint64_t count;
        std::uint64_t directorySize;
        const char* error;
    };
    const Case cases[] = {
        {"8 GiB directory in a small file", 4096, 1, 8 * GiB, "central directory out of bounds"},
        {"8 GiB directory inside a 9 GiB file", 9 * GiB, 1, 8 * GiB, "a central directory of 8589934592 bytes"},
        {"40 GiB directory inside a 41 GiB file", 41 * GiB, 1, 40 * GiB, "a central directory of 42949672960 bytes"},
        {"more entries than the directory holds", 4096, std::uint64_t(1) << 40, 4000, "entries cannot fit"},
    };
    for (const auto& c : cases) {
        TempFile file;
        writeZip64Tail(file.fd(), c.fileHole, c.count, c.directorySize);
        auto zip = ZipReader::Open(file.fd());
        ASSERT_FALSE(zip) << c.name;
        EXPECT_NE(zip.error().message().find(c.error), std::string::npos) << c.name << ": " << zip.error().message();
    }

    // A locator pointing so far that adding the record's size wraps around.
    TempFile file;
    writeZip64Tail(file.fd(), 4096, 1, 100);
    const std::string bytes = file.bytes();
    const std::size_t locator = bytes.find(std::string("PK\x06\x07", 4));
    ASSERT_NE(locator, std::string::npos);
    for (int i = 0; i < 8; ++i) file.overwrite(locator + 8 + static_cast<std::size_t>(i), '\xf0');
    auto zip = ZipReader::Open(file.fd());
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().message(), "damaged zip archive: bad ZIP64 locator");
}

TEST(ZipTest, EntryNames) {
    struct Case {
        const char* name;
        bool safe;
    };
    const Case cases[] = {
        {"dump.sql", true},
        {"filestore/ab/abc", true},
        {"filestore/ab/", true},
        {"", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"filestore/../../x", false},
        {"a//b", false},
        {"a/./b", false},
        {"a\\b", false},
        {"a\nb", false},
        {"filestore/..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeEntryName(c.name), c.safe) << c.name;
    TempFile file;
    ZipWriter zip(file.fd());
    EXPECT_FALSE(zip.Begin("../escape", 0));
}

TEST(ManifestTest, EncodesAsOdooDoesAndDecodesBack) {
    OdooManifest manifest{.DBName = "shop",
                          .Version = "17.0",
                          .MajorVersion = "17.0",
                          .PGVersion = PGVersionText(150004),
                          .Modules = {{"base", "17.0.1.3"}, {"web", std::nullopt}}};
    EXPECT_EQ(manifest.PGVersion, "15.0");
    EXPECT_EQ(PGVersionText(160002), "16.0");
    const std::string text = EncodeOdooManifest(manifest);
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc.at("odoo_dump"), "1");
    EXPECT_EQ(doc.at("version_info"), nlohmann::json::parse(R"([17, 0, 0, "final", 0])"));
    EXPECT_EQ(doc.at("modules"), nlohmann::json::parse(R"({"base": "17.0.1.3", "web": null})"));
    auto decoded = DecodeOdooManifest(text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, manifest);
    EXPECT_FALSE(DecodeOdooManifest("[1]"));
    EXPECT_FALSE(DecodeOdooManifest(R"({"modules": []})"));
    EXPECT_FALSE(DecodeOdooManifest("{"));
}

}  // namespace
}  // namespace zun::backup
