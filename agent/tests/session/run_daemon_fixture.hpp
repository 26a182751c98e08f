// The daemon's tests' fixture: `tarq-agent run` started as a user starts it, with its configuration in a sandbox.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.hpp"
#include "session/timers.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"

namespace tarq::daemon_tests {

// A device id whose first heartbeat comes 3 s after the session starts.
inline std::string quick_heartbeat_device_id() {
    for (int i = 0;; ++i) {
        std::string id = "device-" + std::to_string(i);
        if (run::first_delays(id).heartbeat == 3) return id;
    }
}

inline uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class RunDaemonTest : public ::testing::Test {
protected:
    std::filesystem::path config_path() const { return sandbox.dir() / "tarq" / "agent.toml"; }

    void write_config(const std::string& server_url, SupportMode mode = SupportMode::persistent) {
        AgentConfig config = testing::enrolled_config(server_url, device_id);
        config.support_mode = mode;
        ASSERT_TRUE(save_agent_config(config, config_path()).ok());
    }

    std::unique_ptr<testing::AgentProcess> start_agent() {
        return testing::start_run(config_path(), sandbox.dir() / "agent.out");
    }

    testing::Sandbox sandbox;
    testing::ScopedEnv no_colour{"NO_COLOR", "1"};  // log lines as plain text, for the tests to read
    std::string device_id = quick_heartbeat_device_id();
};

// The waits a log line announces, in the order of the lines: each "{prefix}{duration}" ("1.183s", "937ms", "2s").
inline std::vector<std::chrono::milliseconds> announced_waits(const std::string& out, const std::string& prefix) {
    std::vector<std::chrono::milliseconds> waits;
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
        const size_t from = at + prefix.size();
        if (from >= out.size() || !std::isdigit(static_cast<unsigned char>(out[from]))) continue;
        size_t used = 0;
        const double value = std::stod(out.substr(from, 32), &used);
        const bool ms = out.compare(from + used, 2, "ms") == 0;
        waits.push_back(std::chrono::milliseconds(static_cast<long long>(ms ? value : value * 1000.0 + 0.5)));
    }
    return waits;
}

}  // namespace tarq::daemon_tests
