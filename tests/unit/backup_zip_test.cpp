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
        ASSERT_TRUE(zip.Begin("stored", 1700000000, true));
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
