// A database server held in memory for the restore machinery's tests: each
// database is a name and a text standing for its contents. It can end the
// run at a chosen step, as a kill -9 would: every call is two steps (before
// and after its effect), and at the chosen one it throws `Killed`, which
// unwinds past every error path the code has, releasing only what the
// kernel would release (descriptors, hence locks).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "restore/project.hpp"
#include "restore/server.hpp"

namespace zun::test {

struct Killed {};

// What the server holds; shared by the servers of successive runs.
struct ServerState {
    std::map<std::string, std::string> databases;
    std::vector<std::string> dropped;  // every DropIfExists of a database that existed
};

class FakeServer final : public restore::Server {
public:
    // Killed at step `killAt` (none when empty).
    FakeServer(std::shared_ptr<ServerState> state, std::optional<int>* killAt, int* steps)
        : state_(std::move(state)), killAt_(killAt), steps_(steps) {}

    Result<bool> Exists(const std::string& name) override {
        step();
        const bool found = state_->databases.contains(name);
        step();
        return found;
    }
    Result<std::int64_t> Size(const std::string& name) override {
        step();
        auto it = state_->databases.find(name);
        if (it == state_->databases.end()) return fail(errorf("database \"{}\" does not exist", name));
        step();
        return static_cast<std::int64_t>(it->second.size());
    }
    Status Copy(const std::string& source, const std::string& copy) override {
        step();
        auto it = state_->databases.find(source);
        if (it == state_->databases.end()) return fail(errorf("database \"{}\" does not exist", source));
        if (state_->databases.contains(copy)) return fail(errorf("database \"{}\" already exists", copy));
        state_->databases[copy] = it->second;
        step();
        return {};
    }
    Status CloseToConnections(const std::string& name) override { return present(name); }
    Status DropIfExists(const std::string& name) override {
        step();
        if (state_->databases.erase(name) > 0) state_->dropped.push_back(name);
        step();
        return {};
    }
    Status Create(const std::string& name) override {
        step();
        if (state_->databases.contains(name)) return fail(errorf("database \"{}\" already exists", name));
        state_->databases[name] = "";
        step();
        return {};
    }
    Status Swap(const std::string& live, const std::string& staged, const std::string& retired) override {
        step();
        auto it = state_->databases.find(staged);
        if (it == state_->databases.end()) return fail(errorf("database \"{}\" does not exist", staged));
        std::string contents = it->second;
        state_->databases.erase(it);
        if (auto old = state_->databases.find(live); old != state_->databases.end()) {
            state_->databases[retired] = old->second;
            state_->databases.erase(old);
        }
        state_->databases[live] = contents;
        step();
        return {};
    }
    Status EndStatementsNaming(const std::string&) override {
        step();
        step();
        return {};
    }

private:
    Status present(const std::string& name) {
        step();
        if (!state_->databases.contains(name)) return fail(errorf("database \"{}\" does not exist", name));
        step();
        return {};
    }
    void step() {
        const int now = (*steps_)++;
        if (*killAt_ && now == **killAt_) throw Killed{};
    }

    std::shared_ptr<ServerState> state_;
    std::optional<int>* killAt_;
    int* steps_;
};

// Runs of one project against one server state: `kill(n)` makes the next
// run end at step n, `steps` counts the steps the last run took.
struct FakeCluster {
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
    std::optional<int> killAt;
    int steps = 0;

    restore::ServerOpener opener() {
        return [this](const database::Database&) -> Result<std::unique_ptr<restore::Server>> {
            return std::unique_ptr<restore::Server>(std::make_unique<FakeServer>(state, &killAt, &steps));
        };
    }
    void kill(std::optional<int> at) {
        killAt = at;
        steps = 0;
    }
};

}  // namespace zun::test
