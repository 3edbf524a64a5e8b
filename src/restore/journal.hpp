#pragma once

// The journal of the operation under way in a folder (<folder>/.journal.json):
// written before an operation's first change and removed after its last, so
// that what a killed run leaves is finished or undone by the next one.
//
// Recovery acts only on journals zun wrote: the file is the user's own and
// nobody else may write it, its paths lie inside the project's own folders
// (no link on the way), and its database names are the project's own
// temporary, retired or snapshot forms. Anything else is refused and left
// where it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "restore/project.hpp"
#include "restore/server.hpp"
#include "restore/swap.hpp"

namespace zun::restore {

inline constexpr std::string_view kOpTake = "take";        // a snapshot being taken
inline constexpr std::string_view kOpRestore = "restore";  // a snapshot or backup being restored
inline constexpr std::string_view kOpDelete = "delete";    // a snapshot being deleted

inline constexpr std::string_view kPhasePrepare = "prepare";  // restore: the copies are being built
inline constexpr std::string_view kPhaseSwap = "swap";        // restore: both copies are complete

struct Journal {
    std::string op{};
    std::string phase{};     // restore only
    std::string name{};      // the snapshot (take, delete, snapshot restore)
    std::string database{};  // take, delete: the snapshot's database; restore: the live one
    std::string staged{};    // restore: the new database under its temporary name
    std::string retired{};   // restore: the name the old database gets
    // take: the snapshot being built; delete: where the snapshot is moved
    // aside; restore: the new directory (after the exchange, the old one).
    std::filesystem::path built{};
    // take, delete: the snapshot's place; restore: the live directory.
    std::filesystem::path target{};
    // The inode of `built` when made (take, restore), or of the snapshot
    // (delete): found at `target`, the step that moves it there is done.
    std::uint64_t builtInode = 0;
    // restore: the live directory stays, what is inside it is exchanged
    // (swap.hpp); `entries` lists the names once the copies are complete.
    bool byEntry = false;
    std::vector<SwapEntry> entries{};
};

// <dir>/.journal.json
std::filesystem::path JournalPath(const std::filesystem::path& dir);

// Writes the journal atomically, readable by the owner only.
Status WriteJournal(const std::filesystem::path& dir, const Journal& journal);

// Removes the journal; none there is fine.
Status RemoveJournal(const std::filesystem::path& dir);

// The journal in `dir`, one of `project`'s folders, or nothing when there is
// none. A journal that is broken or that zun did not write is an error that
// names the file.
Result<std::optional<Journal>> ReadJournal(const std::filesystem::path& dir, const Project& project);

// Finishes or undoes the operation `journal` records: a take not complete
// is undone, a delete finished (or, when it cannot tell what it moved, the
// snapshot kept whole), a restore undone before its swap phase and finished
// in it. The caller removes the journal afterwards.
Status Settle(Server& server, const Journal& journal);

}  // namespace zun::restore
