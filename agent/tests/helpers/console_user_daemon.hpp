// `tarq-agent run` with its helpers started through the console-user launch stand-ins, as `make run` starts them:
// run as root, the helpers run as another local account (nobody), the console user, and a third account plays the
// stranger; run as a regular user, the helpers run as that user. The server keeps each session open.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../operations/daemon_fixture.hpp"
#include "common/paths.hpp"
#include "testing/local_user.hpp"
#include "testing/poll_until.hpp"
#include "testing/scoped_env.hpp"

namespace tarq::testing {

// For what takes a few probes and a helper's start on a loaded machine.
inline constexpr auto kConsoleDaemonWait = std::chrono::seconds(120);

class ConsoleUserDaemon : public DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        const bool root = ::geteuid() == 0;
        if (!root && ::getuid() < 501) GTEST_SKIP() << "needs root or a regular user to act as the console user";
        console_uid = local_user_uid();
        sandbox.fake_tool("sw_vers", "echo 14.4.1");
        std::filesystem::create_directories(sandbox.rooted("/tmp"));
        // The helpers, running as the console user, reach the executable's tools and their socket's folder.
        for (const auto& d : {sandbox.dir(), sandbox.root(), sandbox.tools()})
            std::filesystem::permissions(d, std::filesystem::perms(0755));
        std::filesystem::permissions(sandbox.rooted("/tmp"), std::filesystem::perms(01777));
        const std::string tools = "bash '" + std::string(TARQ_SOURCE_DIR) + "/scripts/console-user-tools' '" +
                                  sandbox.tools().string() + "'" + (root ? " nobody" : "");
        ASSERT_EQ(std::system(tools.c_str()), 0);
        write_file(pids_file(), "");
        env.emplace_back(std::make_unique<ScopedEnv>("TARQ_HELPER_PIDS", pids_file().string()));
        env.emplace_back(std::make_unique<ScopedEnv>("NO_COLOR", "1"));
    }
    void TearDown() override {
        stop = true;
        agent.reset();
        server.reset();
        DaemonFixture::TearDown();
    }

    std::filesystem::path pids_file() const { return sandbox.dir() / "helper-pids"; }
    std::filesystem::path helper_log() const { return sandbox.rooted(paths::kHelperLog); }

    // The helpers of `role` launched so far, in launch order.
    std::vector<pid_t> helpers(const std::string& role) const {
        std::vector<pid_t> out;
        std::istringstream in(read_file(pids_file()));
        long pid = 0;
        for (std::string r; in >> pid >> r;)
            if (r == role) out.push_back(static_cast<pid_t>(pid));
        return out;
    }

    // The daemon against a server that keeps each session open, up to its greeting's end; the greeting's peer.
    std::shared_ptr<WsPeer> start_daemon() {
        server = std::make_unique<WsServer>([this](WsPeer& p) {
            while (!stop && !p.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        if (!launch_agent(*server, RunOptions{.program = agent_binary_for_console_user(sandbox.dir())})) return nullptr;
        peer = greeted_session(*server, *agent, kConsoleDaemonWait);
        return peer;
    }

    template <class F>
    static bool eventually_within(F done, std::chrono::milliseconds limit) {
        return testing::poll_until(std::move(done), limit, std::chrono::milliseconds(20));
    }

    uint32_t console_uid = 0;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::atomic<bool> stop{false};
    std::unique_ptr<WsServer> server;
    std::shared_ptr<WsPeer> peer;
};

}  // namespace tarq::testing
