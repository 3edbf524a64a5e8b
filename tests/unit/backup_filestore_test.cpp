// The filestore written into a backup zip while Odoo may remove files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/filestore.hpp"
#include "backup/zip.hpp"
#include "test_support.hpp"

namespace zun::backup {
namespace {

namespace fs = std::filesystem;

TEST(BackupFilestore, AFileThatVanishesMidTakeIsLeftOutAndNamed) {
    const fs::path dir = test::makeTempDir("zun-backup-filestore");
    ASSERT_FALSE(dir.empty());
    const fs::path root = dir / "filestore";
    for (const char* file : {"aa/1", "bb/2", "cc/3"}) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << file;
    }
    const fs::path zipPath = dir / "out.zip";
    const int fd = ::open(zipPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ZipWriter zip(fd);
    std::vector<fs::path> vanished;
    // Odoo's garbage collection removes a file once the listing is made.
    bool removed = false;
    auto files = AddFilestore(
        zip, root,
        [&](std::string_view, std::uint64_t) {
            if (!removed) removed = fs::remove(root / "cc" / "3");
        },
        [&](const fs::path& path) { vanished.push_back(path); });
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(*files, 2);
    EXPECT_EQ(vanished, std::vector<fs::path>{root / "cc" / "3"});
    ASSERT_TRUE(zip.Finish());

    auto reader = ZipReader::Open(fd);
    ASSERT_TRUE(reader) << reader.error().message();
    std::vector<std::string> names;
    for (const auto& entry : reader->Entries()) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"filestore/aa/1", "filestore/bb/2"}));
    ::close(fd);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zun::backup
