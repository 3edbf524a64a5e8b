#pragma once

// The project a snapshot, backup or reset works on, and where its folders
// are. Snapshots and backups share this one description.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "database/database.hpp"
#include "restore/server.hpp"

namespace zun::restore {

// Opens the database server of a project; OpenServer unless a test hands in
// another.
using ServerOpener = std::function<Result<std::unique_ptr<Server>>(const database::Database&)>;

struct Project {
    std::filesystem::path dir{};  // the project directory (absolute)
    // The database server and login of the project (odoo.conf); operations
    // connect to its maintenance database "postgres", not to `database`.
    database::Database server{};
    std::string database{};  // db_name: the project's database
    std::string odooVersion{};
    ServerOpener openServer{};
};

// <projectDir>/data, Odoo's data_dir inside the container.
std::filesystem::path DataDir(const std::filesystem::path& projectDir);
// <projectDir>/.zun/snapshots
std::filesystem::path SnapshotsDir(const std::filesystem::path& projectDir);
// <projectDir>/.zun/backups
std::filesystem::path BackupsDir(const std::filesystem::path& projectDir);

// Where the files of Odoo's filestore for `database` are read:
// <projectDir>/data/filestore/<database>, or, when that is a symbolic link to
// a directory inside the project, the directory it points to. A link that
// leads outside the project or nowhere is refused with a line that names it:
// a backup or snapshot must never be reported complete without the files.
Result<std::filesystem::path> FilestoreSource(const std::filesystem::path& projectDir, const std::string& database);

// The entries of the folder `dir`; none when it does not exist. Errors name
// the folder.
Result<std::vector<std::filesystem::directory_entry>> FolderEntries(const std::filesystem::path& dir);

}  // namespace zun::restore
