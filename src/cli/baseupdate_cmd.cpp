// baseupdate: download each base image, replace the image under its alias in
// the Incus image store, and remove the download.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/builders.hpp"
#include "cli/progress_line.hpp"
#include "config/branches.hpp"
#include "config/zunconf.hpp"
#include "incus/images.hpp"
#include "project/context.hpp"
#include "project/image_download.hpp"
#include "project/incus_client.hpp"
#include "ui/style.hpp"

namespace zun::cli {

using project::ArchiveCheck;
using project::DownloadImageArchive;

namespace {

// The download in progress, for removal when the user interrupts the
// command (the handler may only use what is async-signal-safe).
char g_pending_download[4096];

extern "C" void removeDownloadAndExit(int signal_number) {
    if (g_pending_download[0] != '\0') ::unlink(g_pending_download);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// While it lives, an interrupt, termination or hang-up removes the pending
// download before the program ends as the signal says.
class InterruptCleanup {
public:
    explicit InterruptCleanup(const std::string& path) {
        path.copy(g_pending_download, sizeof g_pending_download - 1);
        g_pending_download[std::min(path.size(), sizeof g_pending_download - 1)] = '\0';
        struct sigaction action {};
        action.sa_handler = removeDownloadAndExit;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    }
    ~InterruptCleanup() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
        g_pending_download[0] = '\0';
    }
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[std::size(kSignals)]{};
};

// A download file made with mkstemp in $TMPDIR (or /tmp), removed on every
// way out unless removed on purpose before.
class TempDownload {
public:
    static Result<std::unique_ptr<TempDownload>> Create(const std::string& stem) {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
        std::string path = dir + "/" + stem + "-XXXXXX.tar.xz";
        int fd = ::mkostemps(path.data(), 7, O_CLOEXEC);
        if (fd < 0) return fail(errorf("create temporary file in {}: {}", dir, errno_text(errno)));
        return std::unique_ptr<TempDownload>(new TempDownload(std::move(path), fd));
    }
    TempDownload(const TempDownload&) = delete;
    TempDownload& operator=(const TempDownload&) = delete;
    ~TempDownload() {
        closeFd();
        if (owned_) ::unlink(path_.c_str());
    }

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    void closeFd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    Status remove() {
        closeFd();
        owned_ = false;
        if (::unlink(path_.c_str()) != 0) return fail(errorf("remove {}: {}", path_, errno_text(errno)));
        return {};
    }

private:
    TempDownload(std::string path, int fd) : path_(std::move(path)), fd_(fd), owned_(true), cleanup_(path_) {}
    std::string path_;
    int fd_;
    bool owned_;
    InterruptCleanup cleanup_;
};

// Closes a descriptor on every way out.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Removes the image under the alias, if any; only warns when it cannot.
void removePreviousImage(incus::Client& connection, const std::string& alias) {
    auto fingerprint = incus::GetImageAliasTarget(connection, alias);
    if (!fingerprint) {
        ui::Warning.Println("no previous image to remove: " + alias);
        return;
    }
    auto deletion = incus::DeleteImage(connection, *fingerprint);
    if (!deletion) {
        ui::Warning.Println("failed to remove previous image: " + alias);
        return;
    }
    // How the deletion ended does not matter: the import that follows decides.
    if (*deletion) (void)connection.Wait(**deletion);
    ui::SubStep.Println("removed previous " + alias);
}

Status updateImage(incus::Client& connection, const config::Image& image) {
    ui::Step.Println("get " + image.Name);
    auto created = TempDownload::Create(image.Name);
    if (!created) {
        return fail(
            wrap(created.error(), "failed to download image {} from {}: {}", image.Name, image.URL, created.error()));
    }
    TempDownload* download = created->get();
    ArchiveCheck check;
    {
        ProgressLine progress;
        auto fetched = DownloadImageArchive(
            image.URL, download->fd(),
            [&progress](std::uint64_t done, std::uint64_t total) { progress.Show("downloading", done, total); });
        progress.Done();
        if (!fetched) {
            return fail(wrap(fetched.error(), "failed to download image {} from {}: {}", image.Name, image.URL,
                             fetched.error()));
        }
        check = *fetched;
    }
    download->closeFd();
    fmt::print("Downloaded file to {}\n", download->path());
    std::fflush(stdout);
    if (check == ArchiveCheck::NoChecksumPublished) {
        ui::Warning.Println("no checksum published for " + image.Name + ", download not verified");
    }
    ui::SubStep.Println("downloaded " + image.Name);

    removePreviousImage(connection, image.Name);

    int fd = ::open(download->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Error cause = errorf("open {}: {}", download->path(), errno_text(errno));
        return fail(wrap(cause, "failed to open image file {}: {}", download->path(), cause));
    }
    FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        Error cause = errorf("stat {}: {}", download->path(), errno_text(errno));
        return fail(wrap(cause, "failed to open image file {}: {}", download->path(), cause));
    }
    {
        ProgressLine progress;
        auto imported = incus::CreateImage(
            connection, {image.Name + ".tar.xz", image.Name}, fd, static_cast<std::uint64_t>(info.st_size),
            [&progress](std::uint64_t done, std::uint64_t total) { progress.Show("uploading", done, total); });
        progress.Done();
        Result<incus::Operation> finished = imported ? connection.Wait(*imported) : imported;
        if (!finished) {
            return fail(wrap(finished.error(), "failed to import image {}: {}", image.Name, finished.error()));
        }
    }
    ui::SubStep.Println("imported " + image.Name);

    if (auto removed = download->remove(); !removed) {
        return fail(wrap(removed.error(), "failed to remove temporary file {}: {}", download->path(), removed.error()));
    }
    ui::SubStep.Println("removed downloaded file " + download->path());
    fmt::print(stderr, "\n");
    return {};
}

Status baseImageUpdate(const App& app) {
    ui::Step.Println("Base Image Update");
    fmt::print(stderr, "\n");
    auto connection = incus::Connect(project::DaemonSettings(app.zun->Incus));
    if (!connection) return fail(wrap(connection.error(), "failed to connect to incus: {}", connection.error()));
    for (const auto& image : config::Images()) {
        if (auto updated = updateImage(*connection, image); !updated) return updated;
    }
    ui::Success.Println("all images updated");
    return {};
}

}  // namespace

Command baseImageUpdateCmd(App& app) {
    return Command{
        .Use = "baseupdate",
        .Short = "Update the base images",
        .GroupID = "image",
        .Run = [&app](const Invocation&) -> Status { return baseImageUpdate(app); },
    };
}

}  // namespace zun::cli
