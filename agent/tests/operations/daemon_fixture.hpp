// `tarq-agent run` against a WebSocket server on 127.0.0.1, for the endpoint operations it carries out as children
// of its own (scripts, shells). The test process is the subreaper of those children, so whatever a killed agent
// leaves behind is found and ended when the test is over.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/config.hpp"
#include "tarq/wire/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/sandbox.hpp"
#include "testing/wire_values.hpp"
#include "testing/ws_server.hpp"
#include "testing/scoped_env.hpp"

namespace tarq::testing {

using namespace std::chrono_literals;

class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (const char* name : kChangedVariables) {
            const char* v = std::getenv(name);
            saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        tarq::testing::set_env("TMPDIR", tmp_dir().c_str());
        std::filesystem::create_directories(tmp_dir());
        std::filesystem::create_directories(home_dir());
        tarq::testing::set_env("HOME", home_dir().c_str());
        tarq::testing::set_env("SHELL", "/bin/bash");
        tarq::testing::set_env("TARQ_TERMINAL_CWD", nullptr);
    }

    void TearDown() override {
        agent.reset();
        // Orphans of the agent came to us: end them and reap them.
        poll_until(
            [] {
                auto left = children_of(::getpid());
                for (auto [pid, state] : left) {
                    ::kill(pid, SIGKILL);
                    int status = 0;
                    ::waitpid(pid, &status, WNOHANG);
                }
                return left.empty();
            },
            500ms, 10ms);
        for (const auto& [name, value] : saved_env_) {
            if (value)
                tarq::testing::set_env(name.c_str(), value->c_str());
            else
                tarq::testing::set_env(name.c_str(), nullptr);
        }
    }

    std::filesystem::path config_path() const { return sandbox.dir() / "tarq" / "agent.toml"; }
    std::filesystem::path tmp_dir() const { return sandbox.dir() / "tmp"; }
    std::filesystem::path home_dir() const { return sandbox.dir() / "home"; }

    // Writes the agent's config for `server` and starts `tarq-agent run` with it, waiting for nothing; whether it
    // started (a config that cannot be written is reported, and no agent starts).
    [[nodiscard]] bool launch_agent(const WsServer& server, const RunOptions& options = {}) {
        return launch_agent_at(server.url(), options);
    }
    // The same for a server reached at `url` (through a relay).
    [[nodiscard]] bool launch_agent_at(const std::string& url, const RunOptions& options = {}) {
        agent = start_run(enrolled_config(url, device_id), config_path(), sandbox.dir() / "agent.out", options);
        return agent != nullptr;
    }

    // Starts the agent against `server` and waits for its greeting; the peer of its session.
    std::shared_ptr<WsPeer> connect_agent(WsServer& server, const RunOptions& options = {}) {
        if (!launch_agent(server, options)) return nullptr;
        return greeted_session(server, *agent, 10s);
    }

    Sandbox sandbox;
    std::string device_id = "device-ops";
    std::unique_ptr<AgentProcess> agent;

private:
    static constexpr const char* kChangedVariables[] = {"TMPDIR", "HOME", "SHELL", "TARQ_TERMINAL_CWD"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace tarq::testing
