#pragma once
// Building an image through the daemon: a builder instance launched from the
// base, provisioned by the recipe in an exec session, stopped, published;
// the alias moved to the new image only once it is complete, then the image
// it named before deleted, and the builder removed on every way out. What
// a killed build leaves (its builder, a published image no alias names) is
// removed by the next build of the same alias.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "image/recipe.hpp"
#include "incus/transport.hpp"

namespace zun::image {

// Properties of a built image.
inline constexpr const char* kPropRecipe = "zun.recipe";
inline constexpr const char* kPropBase = "zun.base";
inline constexpr const char* kPropBaseImage = "zun.base_image";
inline constexpr const char* kPropBuilder = "zun.builder";
inline constexpr const char* kPropBuilt = "zun.built";

// A build that was interrupted (Ctrl-C): the builder is gone, nothing else changed.
inline const Error ErrInterrupted = Error::sentinel("interrupted");

// Where the base comes from: an image server, or the daemon's own store.
struct BaseRef {
    std::string remote;  // empty: the daemon's own image store
    std::string server;  // the image server's URL (simplestreams)
    std::string alias;
    std::string text;  // as given, for messages and the image's properties
};

// "REMOTE:ALIAS" or "ALIAS" (an image of the daemon's store; "local:" says so
// too). The remote "images" is the public Incus image server. Error for
// another remote: "unknown remote \"x\" in --from x:alias (known: images, local)".
Result<BaseRef> ParseBase(std::string_view text);

// The builder instance of a build published under `alias`.
std::string BuilderName(std::string_view alias);

// Checks that the apt proxy `url` (http://host[:port]/) takes connections,
// within a few seconds. Errors: "invalid apt proxy URL ...", "apt proxy <url>
// is unreachable: <reason>".
Status CheckProxy(const std::string& url);

// A descriptor that becomes readable when the build is to stop (a signal
// handler writes to a pipe); -1 for none.
class Cancel {
public:
    explicit Cancel(int fd = -1) : fd_(fd) {}
    int fd() const { return fd_; }
    // True once the descriptor has been readable (it is drained then).
    bool requested();

private:
    int fd_;
    bool seen_ = false;
};

struct BuildPlan {
    Recipe recipe;
    std::string hash;    // RecipeHash(recipe)
    std::string target;  // the alias published
    BaseRef base;
    std::string aptProxy;  // may be empty
    std::string pgdgUrl;   // may be empty
    bool force = false;
    std::filesystem::path log;  // the build's output, replaced by each build
};

struct BuildEvents {
    std::function<void(std::string_view step)> begin;
    std::function<void(std::string_view step, std::chrono::duration<double> took)> done;
    // A step's output as it arrives (also in the log).
    std::function<void(std::string_view text)> output;
    // What the build does beside its steps ("removed the builder left by an
    // earlier build", ...).
    std::function<void(std::string_view text)> note;
};

struct BuildOutcome {
    bool built = false;       // false: the image was up to date
    std::string fingerprint;  // of the image the alias names now
    std::string previous;     // of the image it named before ("" if none)
};

// Builds plan.target. Errors: "<step>: <cause>" (for the provisioning:
// "provision: the recipe ended with exit status N"); ErrInterrupted when
// `cancel` fired. The caller holds the alias's lock (LockAlias).
Result<BuildOutcome> Build(incus::Client& client, const BuildPlan& plan, const BuildEvents& events, Cancel& cancel);

// Removes what a killed build of `alias` left: its builder instance and
// published images no alias names. Returns how many things it removed.
Result<int> RemoveLeftovers(incus::Client& client, std::string_view alias);

// An exclusive lock on `path` (created), held until the object goes.
class AliasLock {
public:
    // Error when another process holds it: "a build of <alias> is already
    // running".
    static Result<AliasLock> Take(const std::filesystem::path& path, std::string_view alias);
    AliasLock(AliasLock&& other) noexcept;
    AliasLock& operator=(AliasLock&&) = delete;
    AliasLock(const AliasLock&) = delete;
    AliasLock& operator=(const AliasLock&) = delete;
    ~AliasLock();

private:
    explicit AliasLock(int fd) : fd_(fd) {}
    int fd_;
};

// The last `lines` lines of the file at `path` ("" when it cannot be read).
std::string LogTail(const std::filesystem::path& path, std::size_t lines);

}  // namespace zun::image
