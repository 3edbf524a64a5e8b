// The download of an image archive checked against its published SHA-256.

#include "project/image_download.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "pwhash/digest.hpp"

namespace zun::project {

namespace {

// A checksum file holds one line; anything much larger is not one.
constexpr std::size_t kMaxChecksumFile = 4096;

Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errorf("write download: {}", errno_text(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The published checksum: its hex text, nullopt when the server has none.
Result<std::optional<std::string>> fetchChecksum(const std::string& url) {
    const std::string checksum_url = url + ".sha256";
    std::string content;
    auto fetched = host::HttpGet(checksum_url, {}, [&content, &checksum_url](std::string_view chunk) -> Status {
        content.append(chunk);
        if (content.size() > kMaxChecksumFile) return fail(errorf("{} is too large for a checksum file", checksum_url));
        return {};
    });
    if (!fetched) {
        // Object stores answer 404 (or 403 without list rights) for a file that is not there.
        if (fetched.error().message().starts_with("bad status: 4")) return std::optional<std::string>();
        return fail(wrap(fetched.error(), "cannot fetch checksum {}: {}", checksum_url, fetched.error()));
    }
    auto sum = ParseChecksumFile(content);
    if (!sum) return fail(errorf("{} does not hold a SHA-256 checksum", checksum_url));
    return std::optional<std::string>(*sum);
}

}  // namespace

std::optional<std::string> ParseChecksumFile(std::string_view content) {
    std::size_t begin = 0;
    while (begin < content.size() && std::isspace(static_cast<unsigned char>(content[begin]))) ++begin;
    std::size_t end = begin;
    while (end < content.size() && !std::isspace(static_cast<unsigned char>(content[end]))) ++end;
    std::string word(content.substr(begin, end - begin));
    if (word.size() != 64) return std::nullopt;
    for (char& c : word) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return word;
}

Result<ArchiveCheck> DownloadImageArchive(const std::string& url, int fd, const host::ProgressFn& progress) {
    auto expected = fetchChecksum(url);
    if (!expected) return fail(expected.error());

    auto digest = pwhash::Sha256::Begin();
    if (!digest) return fail(digest.error());
    auto sink = [&](std::string_view chunk) -> Status {
        if (auto added = digest->Update(chunk); !added) return added;
        return writeAll(fd, chunk);
    };
    if (auto got = host::HttpGet(url, {}, sink, progress); !got) return fail(got.error());

    auto actual = digest->HexDigest();
    if (!actual) return fail(actual.error());
    if (!*expected) return ArchiveCheck::NoChecksumPublished;
    if (*actual != **expected) {
        return fail(errorf("checksum mismatch for {}: expected {}, got {}", url, **expected, *actual));
    }
    return ArchiveCheck::Verified;
}

}  // namespace zun::project
