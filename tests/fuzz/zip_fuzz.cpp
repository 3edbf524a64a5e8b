// libFuzzer target for the zip reader: the end records (ZIP64 ones among
// them), the central directory and the entries, read from a file in memory.
// Besides crashes and sanitizer reports, it checks that no entry read gives
// more bytes than its declared size.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    if (auto zip = zun::backup::ZipReader::Open(fd)) {
        for (const auto& entry : zip->Entries()) {
            std::uint64_t got = 0;
            auto read = zip->Read(entry, [&got](std::string_view chunk) -> zun::Status {
                got += chunk.size();
                return {};
            });
            if (got > entry.size) std::abort();
            (void)read;
        }
    }
    ::close(fd);
    return 0;
}
