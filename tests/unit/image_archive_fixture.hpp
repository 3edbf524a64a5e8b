#pragma once

// What the tests of image downloads and uploads share: a temporary file to
// stream into or out of, and an archive's bytes.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace zun::testing {

// A temporary file, removed at the end of the test.
struct TempFile {
    TempFile() {
        path = ::testing::TempDir() + "incus-images-XXXXXX";
        fd = ::mkstemp(path.data());
    }
    ~TempFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::string content() const {
        std::string data;
        char buffer[65536];
        ssize_t got;
        ::lseek(fd, 0, SEEK_SET);
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(got));
        return data;
    }
    std::string path;
    int fd;
};

// 300,000 bytes that are not all alike: larger than one read or write.
inline std::string archiveBytes() {
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 23);
    return data;
}

}  // namespace zun::testing
