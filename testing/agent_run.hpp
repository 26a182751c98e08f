// `tarq-agent run` started as a user starts it: its configuration written as enrollment leaves it, the built binary
// run with it (or behind a launcher such as `prlimit`), and the session it opens with a test server.
//
//   auto config = testing::enrolled_config(server.url(), "device-1");
//   auto agent = testing::start_run(config, sandbox.dir() / "agent.toml", sandbox.dir() / "agent.out");
//   ASSERT_TRUE(agent);
//   auto peer = testing::greeted_session(server, *agent, 10s);   // connected, its first patch scan sent
//
// Header-only: the configuration is the daemon's own (its writer lives in the daemon's library, which the tests link).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.hpp"
#include "testing/agent_process.hpp"
#include "testing/build_paths.hpp"
#include "testing/enrolled_config.hpp"
#include "testing/ws_server.hpp"

namespace tarq::testing {

// The built daemon.
inline std::filesystem::path agent_binary() { return std::filesystem::path(bin_dir()) / "tarq-agent"; }

// Whether every account may run `program`: it, and each folder on the way to it, are open to others.
inline bool others_may_run(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    for (auto dir = std::filesystem::absolute(program).parent_path();; dir = dir.parent_path()) {
        if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (dir == dir.root_path()) return true;
    }
}

// `program` at a path every account can run it from: itself where every account reaches it, else a link to it (a
// copy across file systems) in `folder`/bin, a folder every account can pass through. As `make run` runs a copy when
// the checkout is a folder other accounts cannot enter (a clone in /root).
inline std::filesystem::path runnable_by_every_account(const std::filesystem::path& program,
                                                       const std::filesystem::path& folder) {
    if (others_may_run(program)) return program;
    auto reachable = folder / "bin" / program.filename();
    std::filesystem::create_directories(reachable.parent_path());
    std::filesystem::permissions(reachable.parent_path(), std::filesystem::perms(0755));
    std::error_code linked;
    std::filesystem::create_hard_link(program, reachable, linked);
    if (linked) std::filesystem::copy_file(program, reachable, std::filesystem::copy_options::overwrite_existing);
    return reachable;
}

// The built daemon at a path the console user can run it from, for a daemon run as root whose helpers run as that
// account, started from the daemon's own executable.
inline std::filesystem::path agent_binary_for_console_user(const std::filesystem::path& folder) {
    return ::geteuid() == 0 ? runnable_by_every_account(agent_binary(), folder) : agent_binary();
}

struct RunOptions {
    std::filesystem::path program = agent_binary();
    // A program and its arguments that run the agent's command line given after them (`prlimit --nofile=... --`).
    std::vector<std::string> launcher = {};
};

// `tarq-agent run --config CONFIG_PATH` with its output in `output`, waiting for nothing.
inline std::unique_ptr<AgentProcess> start_run(const std::filesystem::path& config_path,
                                               const std::filesystem::path& output, const RunOptions& options = {}) {
    std::vector<std::string> args{"run", "--config", config_path.string()};
    if (options.launcher.empty()) return std::make_unique<AgentProcess>(options.program, args, output);
    std::vector<std::string> line(options.launcher.begin() + 1, options.launcher.end());
    line.push_back(options.program.string());
    line.insert(line.end(), args.begin(), args.end());
    return std::make_unique<AgentProcess>(options.launcher.front(), line, output);
}

// Writes `config` to `config_path`, then starts the agent with it; none (the failure reported) when the configuration
// could not be written.
inline std::unique_ptr<AgentProcess> start_run(const AgentConfig& config, const std::filesystem::path& config_path,
                                               const std::filesystem::path& output, const RunOptions& options = {}) {
    if (auto saved = save_agent_config(config, config_path); !saved.ok()) {
        ADD_FAILURE() << "writing " << config_path.string() << ": " << saved.error().chain_text();
        return nullptr;
    }
    return start_run(config_path, output, options);
}

// Waits for the agent's first connection to `server` and for its first patch scan, the end of its greeting: the
// peer of its session, or none (the failure reported with the agent's output).
inline std::shared_ptr<WsPeer> greeted_session(WsServer& server, const AgentProcess& agent,
                                               std::chrono::milliseconds timeout) {
    if (!server.wait_connections(1, timeout)) {
        ADD_FAILURE() << "the agent never connected\n" << agent.output();
        return nullptr;
    }
    auto peer = server.connection(0);
    if (!peer || !peer->next_of_type("patch_scan", timeout)) {
        ADD_FAILURE() << "the agent's session never sent its patch scan\n" << agent.output();
        return nullptr;
    }
    return peer;
}

}  // namespace tarq::testing
