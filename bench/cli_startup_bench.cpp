// Start-up cost of the program: wall time and peak resident memory of whole
// runs of `zun version`, `zun __complete switch ""` (what every Tab press
// runs) and `zun config show`, beside `incus version` (the Incus client, a Go
// program of the same kind) when it is installed. Targets: each zun command
// at most 0.2 times the median of `incus version`, and under 8 MiB peak RSS.
//
// Usage: cli_startup_bench [path-to-zun] [runs]
// The default program is the zun next to this benchmark's build directory.
// Each run starts the program afresh with a private configuration directory;
// output goes to /dev/null.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Sample {
    double millis;
    long maxRssKiB;
};

// One run of argv; false when the program could not be started or failed.
bool runOnce(const std::vector<std::string>& args, const std::string& configHome, Sample& sample) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) return false;
    auto end = std::chrono::steady_clock::now();
    sample.millis = std::chrono::duration<double, std::milli>(end - start).count();
    sample.maxRssKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Figures {
    bool ran = false;
    double median = 0;
    long peakKiB = 0;
};

Figures measure(const std::string& label, const std::vector<std::string>& args, int runs,
                const std::string& configHome) {
    std::vector<double> times;
    long peak = 0;
    Sample sample{};
    runOnce(args, configHome, sample);  // warm the page cache and write a first-run config
    for (int i = 0; i < runs; ++i) {
        if (!runOnce(args, configHome, sample)) {
            std::printf("%-26s failed to run\n", label.c_str());
            return {};
        }
        times.push_back(sample.millis);
        peak = std::max(peak, sample.maxRssKiB);
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    double p90 = times[times.size() * 9 / 10];
    std::printf("%-26s median %7.2f ms   p90 %7.2f ms   peak RSS %6.2f MiB\n", label.c_str(), median, p90,
                static_cast<double>(peak) / 1024.0);
    return {true, median, peak};
}

// The number of shared libraries the dynamic loader maps for `program`: most
// of a short run's time and memory goes into loading and relocating them.
int sharedLibraries(const std::string& program) {
    std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + program + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    int lines = 0;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        if (std::strstr(buffer, "linux-vdso") == nullptr) ++lines;
    pclose(pipe);
    return lines;
}

// The files the dynamic loader opens during one run of argv, at start-up and
// by dlopen, from its own log (LD_DEBUG=libs): "calling init: <path>" for
// each.
std::vector<std::string> loadedLibraries(const std::vector<std::string>& args, const std::string& configHome,
                                         const fs::path& logFile) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 0);
        dup2(null, 1);
        dup2(log, 2);
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        setenv("LD_DEBUG", "libs", 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> files;
    FILE* log = std::fopen(logFile.c_str(), "r");
    if (log == nullptr) return files;
    char line[1024];
    while (std::fgets(line, sizeof line, log) != nullptr) {
        static constexpr const char kInit[] = "calling init: ";
        const char* file = std::strstr(line, kInit);
        if (file == nullptr) continue;
        file += sizeof kInit - 1;
        std::string path(file, std::strcspn(file, "\n"));
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    }
    std::fclose(log);
    return files;
}

// The libraries whose cost the plugin modules keep off the start-up path.
void printLoaded(const std::string& label, const std::vector<std::string>& files) {
    static const char* const watched[] = {"libcurl", "libpq.", "libpqxx", "libcrypto", "libssl", "zun-"};
    std::string heavy;
    for (const auto& file : files) {
        for (const char* name : watched) {
            if (file.find(name) == std::string::npos) continue;
            heavy += (heavy.empty() ? "" : ", ") + fs::path(file).filename().string();
            break;
        }
    }
    std::printf("%-26s loads %zu libraries; of libcurl, libpq, libpqxx, libcrypto, libssl, zun-*.so: %s\n",
                label.c_str(), files.size(), heavy.empty() ? "none" : heavy.c_str());
}

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path self = fs::canonical("/proc/self/exe");
    std::string zun = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "zun").string();
    int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    if (runs < 1) runs = 1;

    char pattern[] = "/tmp/zun-startup-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path home = pattern;
    std::string configHome = (home / "config").string();

    std::printf("start-up of %s, %d runs each (target: at most 0.2x incus version, peak RSS under 8 MiB)\n",
                zun.c_str(), runs);
    measure("true (process floor)", {"true"}, runs, configHome);
    struct Command {
        std::string label;
        std::vector<std::string> args;
        Figures figures;
    };
    std::vector<Command> commands = {
        {"zun version", {zun, "version"}, {}},
        {"zun __complete switch \"\"", {zun, "__complete", "switch", ""}, {}},
        {"zun config show", {zun, "config", "show"}, {}},
    };
    for (auto& command : commands) command.figures = measure(command.label, command.args, runs, configHome);
    Figures incus;
    if (onPath("incus"))
        incus = measure("incus version", {"incus", "version"}, runs, configHome);
    else
        std::printf("incus version              (incus client not installed)\n");
    for (const auto& command : commands) {
        if (!command.figures.ran) continue;
        const bool small = command.figures.peakKiB < 8 * 1024;
        if (incus.ran && incus.median > 0) {
            const double ratio = command.figures.median / incus.median;
            std::printf("%-26s %.3fx incus version (%s), peak RSS %s 8 MiB\n", command.label.c_str(), ratio,
                        ratio <= 0.2 ? "within 0.2x" : "OVER 0.2x", small ? "under" : "OVER");
        } else {
            std::printf("%-26s peak RSS %s 8 MiB\n", command.label.c_str(), small ? "under" : "OVER");
        }
    }
    std::printf("shared libraries linked into zun: %d\n", sharedLibraries(zun));
    for (const auto& command : commands)
        printLoaded(command.label, loadedLibraries(command.args, configHome, home / "loader.log"));
    fs::remove_all(home);
    return 0;
}
