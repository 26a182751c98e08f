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
#include "testing/processes.hpp"
#include "testing/sandbox.hpp"
#include "testing/wire_values.hpp"
#include "testing/ws_server.hpp"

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
        ::setenv("TMPDIR", tmp_dir().c_str(), 1);
        std::filesystem::create_directories(tmp_dir());
        std::filesystem::create_directories(home_dir());
        ::setenv("HOME", home_dir().c_str(), 1);
        ::setenv("SHELL", "/bin/bash", 1);
        ::unsetenv("TARQ_TERMINAL_CWD");
    }

    void TearDown() override {
        agent.reset();
        // Orphans of the agent came to us: end them and reap them.
        for (int round = 0; round < 50; ++round) {
            auto left = children_of(::getpid());
            if (left.empty()) break;
            for (auto [pid, state] : left) {
                ::kill(pid, SIGKILL);
                int status = 0;
                ::waitpid(pid, &status, WNOHANG);
            }
            std::this_thread::sleep_for(10ms);
        }
        for (const auto& [name, value] : saved_env_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    std::filesystem::path config_path() const { return sandbox.dir() / "tarq" / "agent.toml"; }
    std::filesystem::path tmp_dir() const { return sandbox.dir() / "tmp"; }
    std::filesystem::path home_dir() const { return sandbox.dir() / "home"; }

    // Writes the agent's config for `server` and starts `tarq-agent run` with it, waiting for nothing; whether the
    // config was saved (the agent is started either way, so that its output is there to show).
    [[nodiscard]] bool launch_agent(const WsServer& server) {
        AgentConfig config;
        config.server_url = server.url();
        config.device_id = device_id;
        config.device_token = SecretString("token-123");
        config.agent_version = "0.1.0";
        const bool saved = save_agent_config(config, config_path()).ok();
        agent = std::make_unique<AgentProcess>(std::filesystem::path(TARQ_BIN_DIR) / "tarq-agent",
                                               std::vector<std::string>{"run", "--config", config_path().string()},
                                               sandbox.dir() / "agent.out");
        return saved;
    }

    // Starts the agent against `server` and waits for its greeting; the peer of its session.
    std::shared_ptr<WsPeer> connect_agent(WsServer& server) {
        EXPECT_TRUE(launch_agent(server));
        EXPECT_TRUE(server.wait_connections(1, 10s)) << agent->output();
        auto peer = server.connection(0);
        EXPECT_TRUE(peer && peer->next_of_type("patch_scan", 10s)) << agent->output();
        return peer;
    }

    Sandbox sandbox;
    std::string device_id = "device-ops";
    std::unique_ptr<AgentProcess> agent;

private:
    static constexpr const char* kChangedVariables[] = {"TMPDIR", "HOME", "SHELL", "TARQ_TERMINAL_CWD"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace tarq::testing
