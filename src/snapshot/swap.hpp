#pragma once

// What snapshot and backup restores share: one operation at a time per
// folder (a lock file), the journal of the operation under way, and the swap
// that ends a restore. A restore builds the new database under a temporary
// name and the new directory beside the live one; the swap then renames both
// databases in one transaction and exchanges the directories in one rename.
// The journal, written before the first change, lets the next run undo a
// restore whose copies were not complete, or finish one whose copies were.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "snapshot/server.hpp"

namespace zun::snapshot {

// Creates `path` as a directory unless it is one; a symbolic link or a file
// there is refused, so nothing lands outside the project.
Status EnsureDir(const std::filesystem::path& path);

// An exclusive hold on `dir` (its file .lock) for one operation.
class DirLock {
public:
    // Fails at once with `busy` when another process holds it.
    static Result<DirLock> Take(const std::filesystem::path& dir, std::string_view busy);
    DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    DirLock& operator=(DirLock&&) = delete;
    ~DirLock();

private:
    explicit DirLock(int fd) : fd_(fd) {}
    int fd_;
};

// <dir>/.journal.json
std::filesystem::path JournalPath(const std::filesystem::path& dir);
// Writes the journal atomically, readable by the owner only.
Status WriteJournal(const std::filesystem::path& dir, const nlohmann::ordered_json& doc);
// Removes the journal; none there is fine.
Status RemoveJournal(const std::filesystem::path& dir);
// The journal's text, or nothing when there is none.
Result<std::optional<std::string>> ReadJournalText(const std::filesystem::path& dir);

// The journal read by `decode` (which may throw nlohmann's exceptions: a
// field missing or of another type); nothing when there is none. Errors name
// the file.
template <typename Decode>
auto ReadJournal(const std::filesystem::path& dir, Decode decode)
    -> Result<std::optional<decltype(decode(nlohmann::json()))>> {
    using Journal = decltype(decode(nlohmann::json()));
    auto text = ReadJournalText(dir);
    if (!text) return fail(text.error());
    if (!*text) return std::optional<Journal>();
    try {
        return std::optional<Journal>(decode(nlohmann::json::parse(**text)));
    } catch (const nlohmann::json::exception& e) {
        return fail(errorf("{}: {}", JournalPath(dir).string(), e.what()));
    }
}

// The inode number of `path` (not followed), 0 when there is nothing.
std::uint64_t InodeOf(const std::filesystem::path& path);

// Removes `path`, a directory with its contents or anything else; nothing
// there (or an empty path) is fine.
Status RemoveIfPresent(const std::filesystem::path& path);

// Puts directory `built` at `target` in one step: exchanged with the
// directory there (which then sits at `built`), or renamed when there is none.
Status PutInPlace(const std::filesystem::path& built, const std::filesystem::path& target);

// The swap of one restore, as its journal records it.
struct Swap {
    std::string database;            // the live database
    std::string staged;              // the new database under its temporary name
    std::string retired;             // the name the old database gets
    std::filesystem::path built{};   // the new directory; after the exchange, the old one
    std::filesystem::path target{};  // the live directory
    std::uint64_t builtInode = 0;    // the new directory's inode: found at `target`, the exchange is done
};

// Gives up a restore whose copies were not complete: the staged database
// and the built directory go. The caller removes its journal.
Status UndoSwap(const Server& server, const Swap& swap);

// Does what is left of a restore whose copies were complete: the databases
// renamed (unless done), the directories exchanged (unless done), then the
// old database and directory removed. The caller removes its journal.
Status FinishSwap(const Server& server, const Swap& swap);

}  // namespace zun::snapshot
