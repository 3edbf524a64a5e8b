// A temporary project for the tests of snapshots, backups and their
// recovery: its directory (removed afterwards), the project "shop" on a
// database server held in memory, small file helpers, and the loop that
// cuts an operation at every step the server sees, as kill -9 would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "fake_server.hpp"
#include "restore/project.hpp"
#include "test_support.hpp"

namespace zun::test {

// More steps than any operation takes: a loop reaching it never completed.
inline constexpr int kMaxCutSteps = 500;

class RestoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("zun-restore");
        ASSERT_FALSE(dir_.empty());
        project_ =
            restore::Project{.dir = dir_, .database = "shop", .odooVersion = "18.0", .openServer = cluster_.opener()};
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The live filestore of the project's database.
    std::filesystem::path filestore() const { return restore::DataDir(dir_) / "filestore" / "shop"; }

    // Runs `operation` cut at step 0, 1, 2 ... until it completes. After each
    // cut, `next` runs as the next command would (given the step), then
    // `check` looks at the outcome (given a line naming the step).
    template <typename Operation, typename Next, typename Check>
    void cutAtEveryStep(Operation operation, Next next, Check check) {
        for (int step = 0; step < kMaxCutSteps; ++step) {
            cluster_.kill(step);
            bool cut = false;
            try {
                operation();
            } catch (const Killed&) {
                cut = true;
            }
            if (!cut) return;
            cluster_.kill(std::nullopt);
            next(step);
            check("cut at step " + std::to_string(step));
        }
        FAIL() << "the operation never completed";
    }

    FakeCluster cluster_;
    std::filesystem::path dir_;
    restore::Project project_;
};

}  // namespace zun::test
