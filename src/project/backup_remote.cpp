#include "project/backup_remote.hpp"

#include <algorithm>

#include "backup/backup.hpp"
#include "objstore/store.hpp"

namespace zun::project {
namespace {

constexpr std::string_view kArchiveSuffix = ".zip";

bool hasControlCharacter(std::string_view text) {
    return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool isRemoteType(std::string_view type) { return type == "b2" || type == "s3"; }

Result<objstore::Settings> storeSettings(const config::ZunBackup& backup) {
    if (!isRemoteType(backup.Type)) {
        return fail(errorf("backup type {:?} has no remote store (use \"b2\" or \"s3\" in zun.yaml)", backup.Type));
    }
    const std::pair<std::string_view, const std::string*> required[] = {{"endpoint", &backup.Endpoint},
                                                                        {"bucket", &backup.Bucket},
                                                                        {"access_key", &backup.AccessKey},
                                                                        {"secret_key", &backup.SecretKey}};
    for (const auto& [key, value] : required) {
        if (value->empty()) return fail(errorf("backup.{} is not set in zun.yaml", key));
    }
    objstore::Settings settings;
    settings.endpoint = backup.Endpoint;
    settings.access_key = backup.AccessKey;
    settings.secret_key = backup.SecretKey;
    settings.bucket = backup.Bucket;
    return settings;
}

Status checkProject(std::string_view project) {
    if (project.empty() || project == "." || project == ".." || project.find('/') != std::string_view::npos ||
        hasControlCharacter(project)) {
        return fail(errorf("invalid project name {:?}", project));
    }
    return {};
}

std::string keyOf(std::string_view project, std::string_view name) {
    return fmt::format("{}/{}{}", project, name, kArchiveSuffix);
}

// The store's error, with the backup's name in place of the object's when there is no such object.
Error notFoundOr(Error error, std::string_view name) {
    if (error.is(objstore::ErrNoSuchKey)) return wrap(std::move(error), "no remote backup {:?}", name);
    return error;
}

}  // namespace

bool RemoteStoreConfigured(const config::ZunBackup& backup) { return storeSettings(backup).has_value(); }

Status PushBackup(const config::ZunBackup& backup, std::string_view project, const std::filesystem::path& archive,
                  const objstore::Progress& progress) {
    auto settings = storeSettings(backup);
    if (!settings) return fail(settings.error());
    if (auto checked = checkProject(project); !checked) return checked;
    const std::string file_name = archive.filename().string();
    if (!file_name.ends_with(kArchiveSuffix)) return fail(errorf("{} is not a .zip backup", archive.string()));
    const std::string name = file_name.substr(0, file_name.size() - kArchiveSuffix.size());
    if (auto checked = zun::backup::CheckName(name); !checked) return checked;
    return objstore::Upload(*settings, keyOf(project, name), archive, progress);
}

Result<std::vector<RemoteBackup>> ListRemoteBackups(const config::ZunBackup& backup, std::string_view project) {
    auto settings = storeSettings(backup);
    if (!settings) return fail(settings.error());
    if (auto checked = checkProject(project); !checked) return fail(checked.error());
    const std::string prefix = std::string(project) + "/";
    auto objects = objstore::List(*settings, prefix);
    if (!objects) return fail(objects.error());
    std::vector<RemoteBackup> backups;
    for (const auto& object : *objects) {
        std::string_view name = object.key;
        if (!name.starts_with(prefix) || !name.ends_with(kArchiveSuffix)) continue;
        name.remove_prefix(prefix.size());
        name.remove_suffix(kArchiveSuffix.size());
        if (!zun::backup::CheckName(name)) continue;
        backups.push_back(RemoteBackup{std::string(name), object.size, object.last_modified});
    }
    std::ranges::sort(backups, {}, &RemoteBackup::Name);
    return backups;
}

Status FetchBackup(const config::ZunBackup& backup, std::string_view project, std::string_view name,
                   const std::filesystem::path& dest, const objstore::Progress& progress) {
    auto settings = storeSettings(backup);
    if (!settings) return fail(settings.error());
    if (auto checked = checkProject(project); !checked) return checked;
    if (auto checked = zun::backup::CheckName(name); !checked) return checked;
    auto fetched = objstore::Download(*settings, keyOf(project, name), dest, progress);
    if (!fetched) return fail(notFoundOr(fetched.error(), name));
    return {};
}

Status DeleteRemoteBackup(const config::ZunBackup& backup, std::string_view project, std::string_view name) {
    auto settings = storeSettings(backup);
    if (!settings) return fail(settings.error());
    if (auto checked = checkProject(project); !checked) return checked;
    if (auto checked = zun::backup::CheckName(name); !checked) return checked;
    auto removed = objstore::Remove(*settings, keyOf(project, name));
    if (!removed) return fail(notFoundOr(removed.error(), name));
    return {};
}

}  // namespace zun::project
