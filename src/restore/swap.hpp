#pragma once

// The swap that ends a restore. A restore builds the new database under a
// temporary name and the new directory beside the live one; the swap then
// renames both databases in one transaction and exchanges the directories in
// one rename. With the journal (journal.hpp), written before the first
// change, the next run undoes a restore whose copies were not complete, or
// finishes one whose copies were.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "restore/server.hpp"

namespace zun::restore {

// Creates `path` as a directory unless it is one; a symbolic link or a file
// there is refused, so nothing lands outside the project.
Status EnsureRealDir(const std::filesystem::path& path);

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
Status UndoSwap(Server& server, const Swap& swap);

// Does what is left of a restore whose copies were complete: the databases
// renamed (unless done), the directories exchanged (unless done), then the
// old database and directory removed. A built directory that is gone (a
// project reset emptied `data` in between) leaves the live one as it is.
// The caller removes its journal.
Status FinishSwap(Server& server, const Swap& swap);

}  // namespace zun::restore
