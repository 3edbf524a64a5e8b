#include "odoo/branch.hpp"

// The branch is read from the repository's own files: HEAD, the loose
// reference files and packed-refs, as git itself lays them out. No library
// and no program is needed for one read.

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

namespace zun::odoo {
namespace {

namespace fs = std::filesystem;

// Symbolic references followed at most (git's own limit is 5).
constexpr int kMaxSymbolicDepth = 10;

std::optional<std::string> readFile(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    return std::string(text);
}

bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// A repository's directories: `git` holds HEAD, `common` the objects and the
// shared references (they differ in a linked work tree of `git worktree`).
struct GitDirs {
    fs::path git;
    fs::path common;
};

// `dir` is a repository directory when it has a HEAD file and its common
// directory has objects/ and refs/ (the test git itself applies).
std::optional<GitDirs> repositoryAt(const fs::path& dir) {
    std::error_code error;
    if (!fs::is_regular_file(dir / "HEAD", error)) return std::nullopt;
    GitDirs dirs{dir, dir};
    if (auto common = readFile(dir / "commondir")) {
        fs::path named = trimmed(*common);
        dirs.common = named.is_absolute() ? named : dir / named;
    }
    if (!isDirectory(dirs.common / "objects") || !isDirectory(dirs.common / "refs")) return std::nullopt;
    return dirs;
}

// The repository of the work tree at exactly `path`: its .git directory, the
// directory a .git file names ("gitdir: <dir>"), or `path` itself when it is
// a bare repository. Parent directories are not searched.
Result<GitDirs> openRepository(const fs::path& path) {
    const fs::path dotGit = path / ".git";
    if (isDirectory(dotGit)) {
        if (auto dirs = repositoryAt(dotGit)) return *dirs;
    } else if (auto gitFile = readFile(dotGit)) {
        constexpr std::string_view prefix = "gitdir:";
        if (!gitFile->starts_with(prefix)) return fail(errorf("invalid gitfile format: {}", dotGit.string()));
        fs::path named = trimmed(std::string_view(*gitFile).substr(prefix.size()));
        if (named.empty()) return fail(errorf("invalid gitfile format: {}", dotGit.string()));
        if (auto dirs = repositoryAt(named.is_absolute() ? named : path / named)) return *dirs;
    } else if (auto dirs = repositoryAt(path)) {
        return *dirs;
    }
    return fail(errorf("could not find repository at '{}'", path.string()));
}

bool isObjectId(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// References kept per work tree rather than in the common directory.
bool perWorkTree(std::string_view name) {
    return !name.starts_with("refs/") || name.starts_with("refs/worktree/") || name.starts_with("refs/bisect/") ||
           name.starts_with("refs/rewritten/");
}

bool validName(std::string_view name) {
    return name.starts_with("refs/") && name.find("..") == std::string_view::npos &&
           name.find("//") == std::string_view::npos && !name.ends_with("/") &&
           name.find('\\') == std::string_view::npos;
}

// Whether packed-refs lists `name` ("<object id> <name>" lines).
bool packed(const GitDirs& dirs, const std::string& name) {
    auto text = readFile(dirs.common / "packed-refs");
    if (!text) return false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '^') continue;
        const std::size_t space = line.find(' ');
        if (space != std::string::npos && trimmed(std::string_view(line).substr(space + 1)) == name) return true;
    }
    return false;
}

// HEAD followed through symbolic references to the final one: the name of
// the reference that holds an object id ("HEAD" itself when detached).
Result<std::string> resolveHead(const GitDirs& dirs) {
    std::string name = "HEAD";
    std::optional<std::string> content = readFile(dirs.git / "HEAD");
    for (int depth = 0; depth <= kMaxSymbolicDepth; ++depth) {
        if (!content) return fail(errorf("reference '{}' not found", name));
        const std::string value = trimmed(*content);
        constexpr std::string_view symbolic = "ref:";
        if (!value.starts_with(symbolic)) {
            if (!isObjectId(value)) return fail(errorf("corrupted loose reference file: {}", name));
            return name;
        }
        std::string target = trimmed(std::string_view(value).substr(symbolic.size()));
        if (!validName(target)) return fail(errorf("invalid reference name '{}'", target));
        name = std::move(target);
        content = readFile((perWorkTree(name) ? dirs.git : dirs.common) / name);
        if (!content && packed(dirs, name)) return name;
    }
    return fail(errorf("symbolic reference chain too long at '{}'", name));
}

// The object id `name` holds: its loose file, else its packed-refs line.
Result<std::string> objectIdOf(const GitDirs& dirs, const std::string& name) {
    if (auto loose = readFile((perWorkTree(name) ? dirs.git : dirs.common) / name)) {
        std::string id = trimmed(*loose);
        if (isObjectId(id)) return id;
    }
    if (auto text = readFile(dirs.common / "packed-refs")) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t space = line.find(' ');
            if (space == std::string::npos || line[0] == '#' || line[0] == '^') continue;
            if (trimmed(std::string_view(line).substr(space + 1)) == name && isObjectId(line.substr(0, space))) {
                return line.substr(0, space);
            }
        }
    }
    return fail(errorf("reference '{}' not found", name));
}

}  // namespace

std::string VersionOfBranch(const std::string& branch) {
    std::size_t dash = branch.find('-');
    if (dash == std::string::npos) return branch;
    std::size_t next = branch.find('-', dash + 1);
    return branch.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
}

Result<BranchVersion> GetOdooBranchVersion(const std::filesystem::path& path) {
    const std::string where = path.string();
    auto repository = openRepository(path);
    if (!repository) return fail(wrap(repository.error(), "open repo {}: {}", where, repository.error()));
    auto resolved = resolveHead(*repository);
    if (!resolved) return fail(wrap(resolved.error(), "read HEAD in {}: {}", where, resolved.error()));

    std::string branch = *resolved;
    constexpr std::string_view heads = "refs/heads/";
    if (branch.starts_with(heads)) branch.erase(0, heads.size());
    return BranchVersion{branch, VersionOfBranch(branch)};
}

Result<std::string> HeadCommit(const std::filesystem::path& path) {
    const std::string where = path.string();
    auto repository = openRepository(path);
    if (!repository) return fail(wrap(repository.error(), "open repo {}: {}", where, repository.error()));
    auto resolved = resolveHead(*repository);
    if (!resolved) return fail(wrap(resolved.error(), "read HEAD in {}: {}", where, resolved.error()));
    auto id = objectIdOf(*repository, *resolved);
    if (!id) return fail(wrap(id.error(), "read HEAD in {}: {}", where, id.error()));
    return id;
}

}  // namespace zun::odoo
