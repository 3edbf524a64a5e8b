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

// The shared libraries a run of `args` maps, at start-up and by dlopen, in
// the order the dynamic loader initialises them (its LD_DEBUG=libs log): most
// of a short run's time and memory goes into loading and relocating them.
std::vector<std::string> mappedLibraries(const std::vector<std::string>& args, const std::string& configHome) {
    char logName[] = "/tmp/zun-startup-libs-XXXXXX";
    int log = mkstemp(logName);
    if (log < 0) return {};
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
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
    close(log);
    std::vector<std::string> libraries;
    FILE* in = std::fopen(logName, "r");
    char line[1024];
    while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
        const char* init = std::strstr(line, "calling init: ");
        if (init == nullptr) continue;
        std::string path = init + std::strlen("calling init: ");
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        libraries.push_back(fs::path(path).filename().string());
    }
    if (in != nullptr) std::fclose(in);
    unlink(logName);
    return libraries;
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
    for (const auto& command : commands) {
        auto libraries = mappedLibraries(command.args, configHome);
        std::string names;
        for (const auto& name : libraries) names += (names.empty() ? "" : " ") + name;
        std::printf("%-26s maps %zu shared libraries: %s\n", command.label.c_str(), libraries.size(), names.c_str());
    }
    fs::remove_all(home);
    return 0;
}
