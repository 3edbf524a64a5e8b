// The built zun program as a user meets it: start-up, help, the failure
// report, version, config show, completion and manual pages. Each test runs
// the real binary in its own configuration directory.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ZunProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zun-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        fs::create_directories(home_);
        configHome_ = home_ / ".config";
    }
    void TearDown() override { fs::remove_all(root_); }

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env{
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", configHome_.string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"NO_COLOR", "1"},
        };
        for (const auto& [name, value] : extraEnv_) env[name] = value;
        return env;
    }

    // Runs zun with `args`; standard output and error go to files, or
    // standard error to a pseudo-terminal when `stderrTerminal`.
    Outcome run(const std::vector<std::string>& args, bool stderrTerminal = false) {
        fs::path outFile = root_ / "stdout", errFile = root_ / "stderr";
        int master = -1, slave = -1;
        if (stderrTerminal) {
            EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        }
        std::vector<std::string> envText;
        for (const auto& [name, value] : environment()) envText.push_back(name + "=" + value);
        std::vector<char*> envp, argv;
        for (auto& text : envText) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::string program = ZUN_EXECUTABLE;
        argv.push_back(program.data());
        std::vector<std::string> argsCopy = args;
        for (auto& arg : argsCopy) argv.push_back(arg.data());
        argv.push_back(nullptr);
        fs::path cwd = cwd_.empty() ? root_ : cwd_;

        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            int in = open("/dev/null", O_RDONLY);
            int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = stderrTerminal ? slave : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (master >= 0) close(master);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Outcome outcome;
        if (stderrTerminal) {
            close(slave);
            char buffer[4096];
            ssize_t n;
            while ((n = read(master, buffer, sizeof buffer)) > 0)
                outcome.err.append(buffer, static_cast<std::size_t>(n));
            close(master);
            std::erase(outcome.err, '\r');
        }
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = readFile(outFile);
        if (!stderrTerminal) outcome.err = readFile(errFile);
        return outcome;
    }

    std::string version() {
        Outcome v = run({"version"});
        const std::string prefix = "zun: ";
        EXPECT_TRUE(v.err.starts_with(prefix)) << v.err;
        return v.err.substr(prefix.size(), v.err.size() - prefix.size() - 1);
    }

    fs::path root_, home_, configHome_, cwd_;
    std::map<std::string, std::string> extraEnv_;
};

TEST_F(ZunProgram, FirstRunWritesTheConfigurationEvenForHelp) {
    Outcome help = run({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Odoo Client Administration Tool\n")) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(fs::is_regular_file(configHome_ / "zun" / "zun.yaml"));
    EXPECT_EQ(fs::status(configHome_ / "zun" / "zun.yaml").permissions() & fs::perms::others_all, fs::perms::none);
    EXPECT_TRUE(fs::is_directory(home_ / "workspace" / "odoo"));
    EXPECT_TRUE(fs::is_directory(home_ / "workspace" / "repos" / "odoo"));
}

TEST_F(ZunProgram, VersionFlagIsTheVersionCommand) {
    Outcome flag = run({"--version"});
    Outcome command = run({"version"});
    EXPECT_EQ(flag.status, 0);
    EXPECT_EQ(flag.out, command.out);
    EXPECT_EQ(flag.err, command.err);
    EXPECT_EQ(flag.err, "zun: " + version() + "\n");

    // Only as the whole command line: after a command it is that command's flag.
    Outcome late = run({"config", "show", "--version"});
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.err, "unknown flag: --version\n");
}

TEST_F(ZunProgram, HostsNeverCreatesTheRunningAccountsConfiguration) {
    // Run through sudo, it works for the calling user alone: root's own
    // zun.yaml is not made on the way.
    for (const std::string sudoUser : {"", "nosuchuser-zun-test"}) {
        extraEnv_ = {{"SUDO_USER", sudoUser}};
        Outcome hosts = run({"hosts"});
        EXPECT_EQ(hosts.status, 1) << sudoUser;
        EXPECT_EQ(hosts.out, "");
        EXPECT_EQ(hosts.err, sudoUser.empty() ? std::string("not allowed: this requires root access\n")
                                              : "load zun config failed: user lookup for \"nosuchuser-zun-test\" "
                                                "failed: user: unknown user nosuchuser-zun-test\n")
            << sudoUser;
        EXPECT_FALSE(fs::exists(configHome_ / "zun")) << sudoUser;
    }
}

TEST_F(ZunProgram, ErrorBlockOnATerminal) {
    // An argument-count error carries no usage hint.
    Outcome count = run({"man", "a", "b"}, true);
    EXPECT_EQ(count.status, 1);
    EXPECT_EQ(count.err, "ERROR\naccepts at most 1 arg(s), received 2.\n\n");
    EXPECT_EQ(count.out, "");

    // The hint names the command whose flags were wrong.
    Outcome flag = run({"config", "show", "-x"}, true);
    EXPECT_EQ(flag.err, "ERROR\nunknown shorthand flag: 'x' in -x.\n\nTry \"zun config show --help\" for usage.\n\n");

    extraEnv_ = {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}};
    Outcome coloured = run({"--verbose"}, true);
    EXPECT_NE(coloured.err.find("\x1b["), std::string::npos) << coloured.err;
    EXPECT_NE(coloured.err.find("unknown flag: --verbose."), std::string::npos);
}

TEST_F(ZunProgram, VersionAndItsAliasPrintOnStandardError) {
    Outcome full = run({"version"});
    Outcome alias = run({"v"});
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err, alias.err);
    EXPECT_EQ(alias.out, "");
    std::string text = version();
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "unknown");
    EXPECT_NE(run({"config", "show"}).out.find("\"Version\": \"" + text + "\""), std::string::npos);
}

TEST_F(ZunProgram, RootAndParentsPrintHelp) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{},
                                                                                      {"config"},
                                                                                      {"instance"},
                                                                                      {"db"},
                                                                                      {"project"},
                                                                                      {"repo"},
                                                                                      {"--help"},
                                                                                      {"-h"},
                                                                                      {"config", "-h"},
                                                                                      {"completion"}}) {
        Outcome outcome = run(args);
        std::string line = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(outcome.status, 0) << line;
        EXPECT_EQ(outcome.err, "") << line;
        EXPECT_NE(outcome.out.find("\nUsage\n"), std::string::npos) << line << outcome.out;
    }
    EXPECT_EQ(run({"help", "config"}).out, run({"config", "--help"}).out);
    EXPECT_EQ(run({"help", "config", "show"}).out, run({"config", "show", "-h"}).out);
    EXPECT_NE(run({"config"}).out.find("\n  show        Display ZUN configuration\n"), std::string::npos);
}

TEST_F(ZunProgram, HelpListsUngroupedCommandsFirstThenGroupsInOrder) {
    std::string help = run({}).out;
    std::vector<std::string> order = {"Available Commands\n  completion",
                                      "\n  help ",
                                      "\n  version ",
                                      "Config Commands\n  config ",
                                      "Instance Management\n",
                                      "Database Management\n",
                                      "Project Commands\n",
                                      "Repository Management\n",
                                      "Flags\n  -h, --help   help for zun\n"};
    std::size_t last = 0;
    for (const std::string& text : order) {
        std::size_t at = help.find(text, last);
        ASSERT_NE(at, std::string::npos) << text << " not after position " << last << " in:\n" << help;
        last = at;
    }
    EXPECT_EQ(help.find("  man "), std::string::npos);
    EXPECT_EQ(help.find("__complete"), std::string::npos);
    EXPECT_EQ(help.find("--version"), std::string::npos);
}

TEST_F(ZunProgram, UnknownCommandsAndHelpTopicsFail) {
    Outcome root = run({"foo"});
    EXPECT_EQ(root.status, 1);
    EXPECT_EQ(root.out, "");
    EXPECT_EQ(root.err, "unknown command \"foo\" for \"zun\"\n");
    Outcome parent = run({"config", "shwo"});
    EXPECT_EQ(parent.status, 1);
    EXPECT_EQ(parent.out, "");
    EXPECT_EQ(parent.err, "unknown command \"shwo\" for \"zun config\"\n");
    Outcome topic = run({"help", "nope"});
    EXPECT_EQ(topic.status, 1);
    EXPECT_EQ(topic.out, "");
    EXPECT_EQ(topic.err, "unknown command \"nope\" for \"zun\"\n");
}

TEST_F(ZunProgram, ConfigShowPrintsTheContextWithMaskedSecrets) {
    // Characters that the JSON output escapes, in the derived workspace paths.
    home_ = root_ / "a<b&c>";
    configHome_ = home_ / "cfg";
    fs::create_directories(home_);
    std::string v = version();
    Outcome show = run({"config", "show"});
    EXPECT_EQ(show.status, 0);
    EXPECT_EQ(show.err, "");
    std::string escaped = root_.string() + "/a\\u003cb\\u0026c\\u003e";
    EXPECT_EQ(show.out,
              "{\n"
              "  \"Name\": \"zun\",\n"
              "  \"Usage\": \"Odoo Client Administration Tool\",\n"
              "  \"Version\": \"" +
                  v +
                  "\",\n"
                  "  \"EmbedFS\": {},\n"
                  "  \"ZUN\": {\n"
                  "    \"database\": {\n"
                  "      \"host\": \"db\",\n"
                  "      \"port\": 5432,\n"
                  "      \"username\": \"odoo\",\n"
                  "      \"password\": \"********\",\n"
                  "      \"pg_password\": \"********\",\n"
                  "      \"version\": 18,\n"
                  "      \"image\": \"pgdg-trixie\"\n"
                  "    },\n"
                  "    \"dirs\": {\n"
                  "      \"repo\": \"" +
                  escaped +
                  "/workspace/repos/odoo\",\n"
                  "      \"project\": \"" +
                  escaped +
                  "/workspace/odoo\"\n"
                  "    },\n"
                  "    \"backup\": {\n"
                  "      \"type\": \"b2\",\n"
                  "      \"endpoint\": \"\",\n"
                  "      \"access_key\": \"\",\n"
                  "      \"secret_key\": \"\",\n"
                  "      \"bucket\": \"\"\n"
                  "    },\n"
                  "    \"incus\": {\n"
                  "      \"socket\": \"/var/lib/incus/unix.socket\",\n"
                  "      \"type\": \"unix\",\n"
                  "      \"url\": \"http://localhost\",\n"
                  "      \"limit_cpu_allowance\": 25,\n"
                  "      \"limit_memory\": \"2GiB\"\n"
                  "    },\n"
                  "    \"system\": {\n"
                  "      \"domain\": \"local\",\n"
                  "      \"ssh_key\": \"id_rsa\"\n"
                  "    }\n"
                  "  },\n"
                  "  \"InProject\": false\n"
                  "}\n");
}

TEST_F(ZunProgram, ABrokenConfigurationIsReportedAndLeftBlank) {
    writeFile(configHome_ / "zun" / "zun.yaml", "database: [\n");
    Outcome show = run({"config", "show"});
    EXPECT_EQ(show.status, 0);
    std::string expected = "error loading ZUN config: zun.yaml not found in " + configHome_.string() +
                           ": config: parse error: unmarshal " + (configHome_ / "zun" / "zun.yaml").string() + ": ";
    EXPECT_TRUE(show.err.starts_with(expected)) << show.err;
    EXPECT_EQ(std::count(show.err.begin(), show.err.end(), '\n'), 1) << show.err;
    EXPECT_NE(show.out.find("\"host\": \"\",\n      \"port\": 0,"), std::string::npos) << show.out;
    EXPECT_EQ(readFile(configHome_ / "zun" / "zun.yaml"), "database: [\n");
}

TEST_F(ZunProgram, ProjectDirectoryIsDetectedAtStartUp) {
    run({"version"});
    fs::path project = home_ / "workspace" / "odoo" / "shop";
    writeFile(project / "conf" / "odoo.conf", "[options]\n");
    cwd_ = project;
    extraEnv_ = {{"PWD", project.string()}};
    EXPECT_NE(run({"config", "show"}).out.find("\"InProject\": true"), std::string::npos);
    cwd_ = project / "conf";
    extraEnv_ = {{"PWD", cwd_.string()}};
    EXPECT_NE(run({"config", "show"}).out.find("\"InProject\": false"), std::string::npos);
}

// Occurrences of `text` in `haystack`.
std::size_t count(const std::string& haystack, const std::string& text) {
    std::size_t n = 0;
    for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
    return n;
}

TEST_F(ZunProgram, ProjectCommandsFailOutsideAProjectWithOneLine) {
    const std::vector<std::vector<std::string>> commands = {
        {"instance", "create"},
        {"instance", "destroy"},
        {"start"},
        {"stop"},
        {"restart"},
        {"config", "vscode"},
        {"config", "zed"},
        {"config", "ruff"},
        {"config", "caddy"},
        {"config", "alloy"},
        {"odoo", "-T"},
        {"install", "sale"},
        {"update", "--changed"},
        {"shell", "-T"},
        {"debug", "status"},
    };
    for (const auto& args : commands) {
        const std::string line = args.size() == 1 ? args[0] : args[0] + " " + args[1];
        Outcome plain = run(args);
        EXPECT_EQ(plain.status, 1) << line;
        EXPECT_EQ(plain.err, "not in a project directory\n") << line;
        EXPECT_EQ(plain.out, "") << line;
        // On a terminal the failure is the runner's one block, told once.
        Outcome terminal = run(args, true);
        EXPECT_EQ(terminal.status, 1) << line;
        EXPECT_EQ(terminal.err, "ERROR\nnot in a project directory.\n\n") << line;
        EXPECT_EQ(terminal.out, "") << line;
    }
}

class ZunInProject : public ZunProgram {
protected:
    void SetUp() override {
        ZunProgram::SetUp();
        run({"version"});
        // No daemon listens here: every instance lookup fails.
        fs::path conf = configHome_ / "zun" / "zun.yaml";
        std::string yaml = readFile(conf);
        const std::string socket = "/var/lib/incus/unix.socket";
        ASSERT_NE(yaml.find(socket), std::string::npos) << yaml;
        yaml.replace(yaml.find(socket), socket.size(), (root_ / "no-daemon.socket").string());
        writeFile(conf, yaml);
        cwd_ = home_ / "workspace" / "odoo" / "shop";
        writeFile(cwd_ / "conf" / "odoo.conf", "[options]\n");
        extraEnv_ = {{"PWD", cwd_.string()}};
    }
};

TEST_F(ZunInProject, FailedInstanceLookupsFailWithTheirLinePrintedOnce) {
    for (const std::string command : {"start", "stop", "restart"}) {
        Outcome outcome = run({command});
        EXPECT_EQ(outcome.status, 1) << command;
        EXPECT_EQ(outcome.out, "") << command;
        EXPECT_EQ(count(outcome.err, "could not get odoo instance: "), 1u) << command << outcome.err;
        EXPECT_EQ(outcome.err.find("Starting"), std::string::npos) << command << outcome.err;
    }
}

// What update and install refuse is refused before the daemon is asked, and
// --list needs no daemon at all: a project add-on never updated through zun
// is listed, a folder without a manifest is not.
TEST_F(ZunInProject, UpdateAndInstallCheckTheirWordsFirst) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"update"}, "no module to update\nname the modules, or use --changed for the add-ons that changed\n"},
        {{"update", "--changed", "sale"}, "name modules or use --changed, not both\n"},
        {{"install"}, "requires at least 1 arg(s), only received 0\n"},
    };
    for (const Case& c : cases) {
        Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, 1) << c.args[0];
        EXPECT_EQ(outcome.out, "") << c.args[0];
        EXPECT_EQ(outcome.err, c.err) << c.args[0];
    }
    writeFile(cwd_ / "addons" / "sale_x" / "__manifest__.py", "{'name': 'X'}\n");
    writeFile(cwd_ / "addons" / "notes" / "README", "no add-on\n");
    Outcome listed = run({"update", "--list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "sale_x\n");
    EXPECT_EQ(listed.err, "");
    // The shell offers the project's add-ons, and no file names.
    for (const std::string command : {"install", "update"}) {
        EXPECT_EQ(run({"__complete", command, ""}).out, "sale_x\n:4\n") << command;
    }
}

TEST_F(ZunInProject, AMissingProjectFileIsReportedOnceAndNotWrappedTwice) {
    Outcome create = run({"instance", "create"});
    EXPECT_EQ(create.status, 1);
    EXPECT_EQ(create.out, "");
    EXPECT_TRUE(create.err.starts_with("could not read the project file: could not load zuns config: ")) << create.err;
    EXPECT_EQ(count(create.err, "could not load zuns config"), 1u) << create.err;

    // An ordinary failure: the runner's report, once, on standard error only.
    for (const std::string command : {"vscode", "zed", "caddy"}) {
        Outcome outcome = run({"config", command});
        EXPECT_EQ(outcome.status, 1) << command;
        EXPECT_EQ(outcome.out, "") << command;
        EXPECT_EQ(count(outcome.err, "could not load zuns config"), 1u) << outcome.err;
    }
}

TEST_F(ZunProgram, SwitchToAnUnknownProjectPrintsOneLineAndNothingToCdInto) {
    run({"version"});
    Outcome outcome = run({"switch", "nope"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "project \"nope\" not found in " + (home_ / "workspace" / "odoo").string() + "\n");
}

TEST_F(ZunProgram, BashCompletionScriptLoadsAndCompletes) {
    Outcome script = run({"completion", "bash"});
    ASSERT_EQ(script.status, 0);
    fs::path file = root_ / "zun.bash";
    writeFile(file, script.out);
    writeFile(root_ / "probe.sh",
              "source \"$1\"\n"
              "declare -F _zun_completion >/dev/null || exit 3\n"
              "complete -p zun >/dev/null || exit 4\n"
              "shift\n"
              "COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 ))\n"
              "_zun_completion\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    auto complete = [&](const std::string& words) {
        std::string command = "cd '" + root_.string() + "' && env -i HOME='" + home_.string() + "' XDG_CONFIG_HOME='" +
                              configHome_.string() + "' PATH=\"$PATH\" bash --norc probe.sh zun.bash " +
                              ZUN_EXECUTABLE + " " + words + " > completions.txt";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readFile(root_ / "completions.txt");
    };
    EXPECT_EQ(std::system(("bash -n '" + file.string() + "'").c_str()), 0);
    EXPECT_EQ(complete("con"), "config\n");
    EXPECT_EQ(complete("config sh"), "show\n");
    EXPECT_EQ(complete("v"), "version\n");
    EXPECT_EQ(complete("config show --h"), "--help\n");
    EXPECT_EQ(complete("m"), "\n");  // hidden commands are not offered
}

// Runs a shell script with the test's configuration and `zun` on PATH; its
// standard output.
std::string shellOutput(const fs::path& dir, const std::string& shell, const std::string& args, const fs::path& home,
                        const fs::path& configHome) {
    fs::create_directories(dir / "bin");
    fs::remove(dir / "bin" / "zun");
    fs::create_symlink(ZUN_EXECUTABLE, dir / "bin" / "zun");
    std::string command = "cd '" + dir.string() + "' && env -i HOME='" + home.string() + "' XDG_CONFIG_HOME='" +
                          configHome.string() + "' PATH=\"" + (dir / "bin").string() + ":$PATH\" " + shell + " " +
                          args + " > shell-output.txt";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readFile(dir / "shell-output.txt");
}

bool installed(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(ZunProgram, ZshCompletionScriptCompletes) {
    if (!installed("zsh")) GTEST_SKIP() << "zsh is not installed";
    writeFile(root_ / "zun.zsh", run({"completion", "zsh"}).out);
    // The completion system's helpers are replaced by printers so the
    // function can run outside an interactive shell.
    writeFile(root_ / "probe.zsh",
              "compdef() { :; }\n"
              "_describe() { print -rl -- \"${(@P)2}\"; }\n"
              "_files() { print -r -- '<files>'; }\n"
              "source \"$1\"; shift\n"
              "words=(\"$@\"); CURRENT=$#\n"
              "_zun || print -r -- '<none>'\n");
    auto complete = [&](const std::string& words) {
        return shellOutput(root_, "zsh -f probe.zsh zun.zsh", words, home_, configHome_);
    };
    EXPECT_EQ(complete("zun con"), "config:Configuration commands\n");
    EXPECT_EQ(complete("zun config sh"), "show:Display ZUN configuration\n");
    EXPECT_EQ(complete("zun version ''"), "<files>\n");
    EXPECT_EQ(complete("zun switch ''"), "<none>\n");
}

TEST_F(ZunProgram, FishCompletionScriptCompletes) {
    if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
    writeFile(root_ / "zun.fish", run({"completion", "fish"}).out);
    auto complete = [&](const std::string& line) {
        return shellOutput(root_, "fish --no-config -c", "'source zun.fish; complete -C \"" + line + "\"'", home_,
                           configHome_);
    };
    EXPECT_EQ(complete("zun con"), "config\tConfiguration commands\n");
    EXPECT_EQ(complete("zun config sh"), "show\tDisplay ZUN configuration\n");
    fs::create_directories(home_ / "workspace" / "odoo" / "shop");
    EXPECT_EQ(complete("zun switch "), "shop\n");
    writeFile(root_ / "somefile.txt", "x");
    EXPECT_EQ(complete("zun version somef"), "somefile.txt\n");
}

TEST_F(ZunProgram, CompletionProtocolOffersProjectsAndNoFilesForSwitch) {
    run({"version"});
    fs::path projects = home_ / "workspace" / "odoo";
    for (const char* name : {"shop", "acme", "backups"}) fs::create_directories(projects / name);
    writeFile(projects / "notes", "not a project\n");
    // Candidates are not filtered by the typed prefix: the shell does that.
    EXPECT_EQ(run({"__complete", "switch", "s"}).out, "acme\nshop\n:4\n");
    EXPECT_EQ(run({"__complete", "switch", ""}).out, "acme\nshop\n:4\n");
    EXPECT_EQ(run({"__complete", "sw"}).out,
              "switch\tPrint the project directory path for the specified project\n:4\n");
    // A command without a completion of its own leaves file names to the shell.
    EXPECT_EQ(run({"__complete", "version", ""}).out, ":0\n");
}

TEST_F(ZunProgram, DoctorReportsAnUnreachableDaemonAndSkipsWhatNeedsIt) {
    run({"version"});
    const fs::path conf = configHome_ / "zun" / "zun.yaml";
    std::string yaml = readFile(conf);
    const auto at = yaml.find("socket: ");
    ASSERT_NE(at, std::string::npos) << yaml;
    const std::string socket = (root_ / "no.socket").string();
    yaml.replace(at, yaml.find('\n', at) - at, "socket: " + socket);
    writeFile(conf, yaml);

    Outcome text = run({"doctor"});
    EXPECT_EQ(text.status, 1) << text.out;
    EXPECT_EQ(text.err, "");
    std::vector<std::string> lines;
    std::istringstream in(text.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    // The names are padded to the longest, "database-cpu".
    EXPECT_TRUE(lines[0].starts_with("FAIL  daemon        cannot reach the daemon at unix:" + socket + ": "))
        << text.out;
    EXPECT_TRUE(lines[0].ends_with("  fix: sudo systemctl start incus (or set incus.socket in zun.yaml)")) << text.out;
    for (const char* name : {"network     ", "image       ", "hosts       ", "database    "}) {
        const std::string want = std::string("SKIP  ") + name + "  not checked: the daemon is unreachable";
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << text.out;
    }
    // No key in this home: the start command would fail.
    EXPECT_NE(text.out.find("FAIL  ssh-key       ~/.ssh/id_rsa missing"), std::string::npos) << text.out;

    Outcome json = run({"doctor", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"detail\": \"cannot reach the daemon at unix:" + socket))
        << json.out;
    EXPECT_NE(json.out.find("\"fix\": \"sudo systemctl start incus (or set incus.socket in zun.yaml)\",\n"
                            "    \"name\": \"daemon\",\n    \"status\": \"fail\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"name\": \"hosts\",\n    \"status\": \"skip\""), std::string::npos) << json.out;

    // The flag is offered by completion, and the command takes no arguments.
    EXPECT_NE(run({"__complete", "doctor", "--"}).out.find("--json"), std::string::npos);
    Outcome extra = run({"doctor", "now"});
    EXPECT_EQ(extra.status, 1);
}

TEST_F(ZunProgram, ManWritesOnePagePerListedCommand) {
    fs::path dir = root_ / "man";
    Outcome man = run({"man", dir.string()});
    EXPECT_EQ(man.status, 0) << man.err;
    for (const char* page : {"zun.1", "zun-version.1", "zun-config.1", "zun-config-show.1", "zun-completion-bash.1"})
        EXPECT_TRUE(fs::is_regular_file(dir / page)) << page;
    for (const char* page : {"zun-man.1", "zun-help.1", "zun-__complete.1"})
        EXPECT_FALSE(fs::exists(dir / page)) << page;
    std::string show = readFile(dir / "zun-config-show.1");
    EXPECT_TRUE(show.starts_with(".TH \"ZUN-CONFIG-SHOW\" \"1\"")) << show;
    EXPECT_NE(show.find("Display ZUN configuration by showing the current settings and values."), std::string::npos);
    EXPECT_NE(show.find("\\fBzun\\-config\\fP(1)"), std::string::npos) << show;
}

}  // namespace
