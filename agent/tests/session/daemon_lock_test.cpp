// One daemon per agent state folder: `tarq-agent run` as an admin would start it by hand beside the running
// LaunchDaemon, against a WebSocket server on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "run_daemon_fixture.hpp"
#include "session/daemon_lock.hpp"
#include "tarq/server_message.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
using daemon_tests::RunDaemonTest;
using testing::WsPeer;
using testing::WsServer;

class OneDaemon : public RunDaemonTest {
protected:
    // A server that keeps each session open until the test ends.
    OneDaemon()
        : server([this](WsPeer& p) {
              while (!stop && !p.ended()) std::this_thread::sleep_for(20ms);
          }) {}
    ~OneDaemon() override { stop = true; }

    std::filesystem::path lock_file() const { return daemon_lock::state_dir() / daemon_lock::kLockFileName; }

    std::atomic<bool> stop{false};
    WsServer server;
};

// A second `run`, on the running daemon's configuration or on another, is refused at its start with a message that
// names the running daemon, and never connects; the first keeps its one connection.
TEST_F(OneDaemon, ASecondDaemonIsRefusedAndTheFirstKeepsItsConnection) {
    write_config(server.url());
    auto first = start_agent();
    auto peer = testing::greeted_session(server, *first, 20s);
    ASSERT_TRUE(peer);

    const auto other_config = sandbox.dir() / "other" / "agent.toml";
    ASSERT_TRUE(save_agent_config(testing::enrolled_config(server.url(), "device-other"), other_config).ok());
    struct Case {
        const char* name;
        std::filesystem::path config;
    };
    const Case cases[] = {{"the same configuration", config_path()}, {"another configuration", other_config}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::AgentProcess second(testing::agent_binary(), {"run", "--config", c.config.string()},
                                     sandbox.dir() / "second.out");
        EXPECT_EQ(second.wait_exit(20s), 1) << second.output();
        EXPECT_NE(second.output().find("Error: another tarq-agent daemon is already running (pid " +
                                       std::to_string(first->pid()) + ", configuration " + config_path().string() +
                                       "); stop it before starting another"),
                  std::string::npos)
            << second.output();
        EXPECT_EQ(second.output().find("tarq-agent starting"), std::string::npos) << second.output();
    }
    // The first daemon's one connection carries on: it still answers on it.
    peer->send_text(ServerMessage{ServerMessage::RunScript{"after", "sh", "echo still-here", 10, false, false}}.to_json());
    EXPECT_TRUE(peer->next_of_type("script_result", 20s)) << first->output();
    EXPECT_FALSE(peer->ended());
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_TRUE(first->running());
}

// The lock goes with its daemon however that ends, and no child of the daemon holds it: after a crash, with a
// detached script of the old daemon still running, the next start takes it at once.
TEST_F(OneDaemon, ADaemonThatCrashedLeavesNothingThatHoldsTheNextOneBack) {
    std::filesystem::create_directories(sandbox.rooted("/tmp"));  // the scripts' temporary folder
    write_config(server.url());
    auto first = start_agent();
    auto peer = testing::greeted_session(server, *first, 20s);
    ASSERT_TRUE(peer);
    const auto noted = sandbox.dir() / "detached.pid";
    peer->send_text(ServerMessage{ServerMessage::RunScript{
                                      "detached", "sh", "echo $$ > '" + noted.string() + "'; exec sleep 120", 10,
                                      false, true}}
                        .to_json());
    ASSERT_TRUE(testing::poll_until([&] { return !testing::read_file(noted).empty(); }, 20s)) << first->output();
    const pid_t detached = std::stoi(testing::read_file(noted));

    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    EXPECT_EQ(first->wait_exit(20s), -1);  // ended by the signal
    struct stat st {};
    ASSERT_EQ(::lstat(lock_file().c_str(), &st), 0);  // the file stays; the lock went with its daemon
    ASSERT_FALSE(testing::process_gone(detached));

    auto next = start_agent();
    ASSERT_TRUE(server.wait_connections(2, 20s)) << next->output();
    EXPECT_TRUE(server.connection(1)->next_of_type("patch_scan", 20s)) << next->output();
    EXPECT_EQ(next->output().find("already running"), std::string::npos) << next->output();
    EXPECT_NE(testing::read_file(lock_file()).find("pid " + std::to_string(next->pid()) + "\n"), std::string::npos);
    ::kill(detached, SIGKILL);
}

}  // namespace
}  // namespace tarq
