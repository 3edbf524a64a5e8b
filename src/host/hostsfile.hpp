#pragma once

// The zun block of a hosts file: reading the file as lines, finding the
// block between "#ZUNBEGIN" and "#ZUNEND", composing the new file, and
// replacing a system file so that a crash at any moment leaves a whole file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zun::host {

// The longest line the reader accepts. A longer line stops the reading: the
// file is then not understood and must not be rewritten.
inline constexpr std::size_t kMaxHostsLineBytes = 65536;

inline constexpr std::string_view kHostsBeginMarker = "#ZUNBEGIN";
inline constexpr std::string_view kHostsEndMarker = "#ZUNEND";

// The lines of `text`: a line ends at "\n" and the last line may lack its
// newline. A "\r" before the "\n" stays in the line, so that a file with
// CRLF endings is written back with them. Fails on a line longer than
// kMaxHostsLineBytes ("line N is longer than 65536 bytes").
Result<std::vector<std::string>> SplitHostsLines(std::string_view text);

// Indexes of the first line equal to each marker (a CRLF ending's "\r" aside).
struct HostsBlock {
    std::optional<std::size_t> begin;
    std::optional<std::size_t> end;

    // "#ZUNEND" before "#ZUNBEGIN", or "#ZUNBEGIN" without "#ZUNEND".
    bool outOfOrder() const { return begin && (!end || *end < *begin); }
    // "#ZUNEND" without "#ZUNBEGIN".
    bool incomplete() const { return end && !begin; }
};

HostsBlock FindHostsBlock(const std::vector<std::string>& lines);

// The new file: without a block, every line and then the block at the end;
// with a block in order, its old contents replaced by `entries`. Every line
// ends with a newline; the block's lines end with CRLF when the old block's
// first marker did or, without a block, when the file's first line did. The block must not be out of order or incomplete.
std::string ComposeHosts(const std::vector<std::string>& lines, const HostsBlock& block,
                         const std::vector<std::string>& entries);

// Holds an exclusive advisory lock on a directory while it lives.
class DirectoryLock {
public:
    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&&) = delete;
    DirectoryLock(const DirectoryLock&) = delete;
    ~DirectoryLock();

    // Waits for the lock on `dir`.
    static Result<DirectoryLock> Acquire(const std::filesystem::path& dir);

private:
    explicit DirectoryLock(int fd) : fd_(fd) {}
    int fd_;
};

// Where ReplaceSystemFile keeps its temporary file and the backup of an
// in-place rewrite: beside `path`, named after it.
std::filesystem::path ReplacementTempPath(const std::filesystem::path& path);
std::filesystem::path ReplacementBackupPath(const std::filesystem::path& path);

// Replaces the existing file `path` with `content`, keeping its owner and
// mode: the content goes to a temporary file beside it, is synced and renamed
// over `path`. When `path` cannot be renamed over (a bind-mounted file:
// EBUSY, EXDEV), `oldContent` is first written and synced as the backup,
// then `path` is rewritten in place and synced, and the backup removed. A
// crash therefore leaves the old file, the new one, or a backup of the old.
// The caller holds a lock that keeps other writers out.
Status ReplaceSystemFile(const std::filesystem::path& path, std::string_view content, std::string_view oldContent);

// After a crash during an in-place rewrite the backup is still there and
// `path` may be a mix of old and new: the backup's content is put back and
// the backup removed. Nothing happens without a backup. True when restored.
Result<bool> RestoreInterruptedReplacement(const std::filesystem::path& path);

// The whole content of the file at `path`; a read error is an error, never
// a shorter content.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace zun::host
