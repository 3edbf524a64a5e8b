#include "backup/filestore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "host/fd.hpp"

namespace zun::backup {

namespace fs = std::filesystem;

using host::Fd;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// The first bytes of a filestore file that tell whether it would shrink.
constexpr std::size_t kSample = 16 * 1024;

Error pathError(std::string_view what, const fs::path& path, int code) {
    return errorf("{} {}: {}", what, path.string(), errno_text(code));
}

std::int64_t mtimeOf(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtime); }

}  // namespace

Result<std::int64_t> AddFilestore(ZipWriter& zip, const fs::path& root, const Progress& progress,
                                  const std::function<void(const fs::path&)>& vanished) {
    std::int64_t files = 0;
    std::uint64_t bytes = 0;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return files;
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) paths.push_back(it->path());
    }
    if (ec) return fail(errorf("cannot read {}: {}", root.string(), ec.message()));
    std::sort(paths.begin(), paths.end());
    std::vector<char> buffer(kChunk);
    for (const auto& path : paths) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() && errno == ENOENT) {
            if (vanished) vanished(path);
            continue;
        }
        if (!fd.valid()) return fail(pathError("open", path, errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
        const std::string name = "filestore/" + fs::relative(path, root).generic_string();
        bool begun = false;
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(pathError("read", path, errno));
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            if (!begun) {
                // Images and PDFs, most of a filestore, do not shrink:
                // deflating them would only cost time.
                const Packing packing =
                    LooksIncompressible(piece.substr(0, kSample)) ? Packing::DeflateStored : Packing::Deflate;
                if (auto started = zip.Begin(name, mtimeOf(st), packing); !started) return fail(started.error());
                begun = true;
            }
            if (n == 0) break;
            if (auto written = zip.Write(piece); !written) return fail(written.error());
            bytes += static_cast<std::uint64_t>(n);
        }
        if (auto ended = zip.End(); !ended) return fail(ended.error());
        ++files;
        if (progress) progress("filestore", bytes);
    }
    return files;
}

}  // namespace zun::backup
