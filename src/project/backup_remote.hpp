#pragma once

// The remote copies of a project's backups, kept in the object store that
// zun.yaml's `backup` section names (type "b2" or "s3": any S3-compatible
// store). A backup <NAME> of project <P> is the object "<P>/<NAME>.zip" in
// the bucket. The secret key goes into request signatures only, never into
// an error text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/zunconf.hpp"
#include "objstore/store.hpp"

namespace zun::project {

struct RemoteBackup {
    std::string Name;  // without ".zip"
    std::uint64_t Size = 0;
    std::string Modified;  // as the store gives it: "2026-12-16T19:25:00.000Z"
};

// True when `backup` names a remote store: type "b2" or "s3" with an
// endpoint, a bucket and both keys set.
bool RemoteStoreConfigured(const config::ZunBackup& backup);

// Uploads `archive` (a file <NAME>.zip) as the backup <NAME> of `project`,
// replacing a remote backup of that name only once the upload is complete.
// A failed upload, or one stopped by `progress` returning false, leaves no
// listed backup.
Status PushBackup(const config::ZunBackup& backup, std::string_view project, const std::filesystem::path& archive,
                  const objstore::Progress& progress = {});

// The remote backups of `project`, by name. Objects under the project's
// prefix that are not <NAME>.zip with a valid name are left out.
Result<std::vector<RemoteBackup>> ListRemoteBackups(const config::ZunBackup& backup, std::string_view project);

// Downloads the backup `name` of `project` to `dest` (through a temporary
// file beside it, renamed once complete). Fails with "no remote backup %q"
// (keeping objstore::ErrNoSuchKey as its cause) when there is none.
Status FetchBackup(const config::ZunBackup& backup, std::string_view project, std::string_view name,
                   const std::filesystem::path& dest, const objstore::Progress& progress = {});

// Deletes the remote backup `name` of `project`; "no remote backup %q" when
// there is none.
Status DeleteRemoteBackup(const config::ZunBackup& backup, std::string_view project, std::string_view name);

}  // namespace zun::project
