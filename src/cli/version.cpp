#include "cli/version.hpp"

#include <cctype>
#include <cstdio>

#include "cli/app.hpp"
#include "cli/builders.hpp"
#include "cli/version_stamp.hpp"

namespace zun::cli {

namespace {

// "2024-01-15T10:30:00Z" or "...+02:00" -> "202401151030"; "" when the text
// is not an RFC 3339 time.
std::string compactTime(std::string_view rfc3339) {
    // YYYY-MM-DDTHH:MM:SS then optional fraction then Z or +hh:mm / -hh:mm.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (rfc3339.size() < shape.size() + 1) return "";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = rfc3339[i];
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                                  : (c == shape[i] || (shape[i] == 'T' && c == 't'));
        if (!ok) return "";
    }
    std::string_view zone = rfc3339.substr(shape.size());
    if (zone[0] == '.') {
        std::size_t digits = 1;
        while (digits < zone.size() && std::isdigit(static_cast<unsigned char>(zone[digits]))) ++digits;
        if (digits == 1) return "";
        zone.remove_prefix(digits);
    }
    bool zoneOK =
        zone == "Z" || zone == "z" ||
        (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(static_cast<unsigned char>(zone[1])) &&
         std::isdigit(static_cast<unsigned char>(zone[2])) && zone[3] == ':' &&
         std::isdigit(static_cast<unsigned char>(zone[4])) && std::isdigit(static_cast<unsigned char>(zone[5])));
    if (!zoneOK) return "";
    std::string compact;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15}) compact += rfc3339[i];
    return compact;
}

}  // namespace

std::string versionString(const std::optional<BuildInfo>& info) {
    if (!info) return "unknown";
    std::string_view module = info->moduleVersion;
    if (module.starts_with('v')) module.remove_prefix(1);
    std::string time = compactTime(info->commitTime);
    std::string revision = info->revision.substr(0, 7);
    if (time.empty() || revision.empty()) return std::string(module);
    std::string commit = time + "-" + revision;
    // The commit goes after a "+", as build metadata: the text stays a
    // version that sorts with the release it was built from.
    return module.empty() ? commit : std::string(module) + "+" + commit;
}

std::string Version() {
    BuildInfo info{stamp::CommitTime, stamp::Revision, stamp::ModuleVersion};
    if (info.commitTime.empty() && info.revision.empty() && info.moduleVersion.empty())
        return versionString(std::nullopt);
    return versionString(info);
}

Command versionCmd(App& app) {
    return Command{
        .Use = "version",
        .Aliases = {"v"},
        .Short = "Show version information",
        .Run = [&app](const Invocation&) -> Status {
            std::fprintf(stderr, "%s: %s\n", app.Name.c_str(), app.Version.c_str());
            return {};
        },
    };
}

}  // namespace zun::cli
