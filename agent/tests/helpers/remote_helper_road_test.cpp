// The whole road of a helper-hosted session: `tarq-agent run` against a WebSocket server on 127.0.0.1 starts the real
// remote-helper role (fake `launchctl` and `sudo` pass the launch straight through), the helper's frames and file
// results reach the server, and the server's close ends the helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "config/config.hpp"
#include "tarq/agent_message.hpp"
#include "testing/poll_until.hpp"
#include "testing/scoped_env.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

using testing::ScopedEnv;

std::optional<AgentMessage> next(testing::WsPeer& peer, const std::string& type) {
    auto frame = peer.next_of_type(type, kWait);
    if (!frame) return std::nullopt;
    auto m = AgentMessage::deserialize(frame->data);
    if (!m.ok()) return std::nullopt;
    return std::move(m).value();
}

TEST(RemoteHelperRoad, ARelayedSessionAndItsFilesRunInTheStartedHelper) {
    testing::Sandbox box;
    ScopedEnv home{"HOME", (box.dir() / "home").string()};
    ScopedEnv log{"TARQ_LOG", "info"};
    ScopedEnv colour{"NO_COLOR", "1"};
    ScopedEnv size{"TARQ_STANDIN_DISPLAY_SIZE", "320x180"};
    fs::create_directories(box.dir() / "home");
    fs::create_directories(box.rooted("/tmp"));
    fs::create_directories(box.dir() / "files" / "inner");
    box.fake_tool("sw_vers", "echo 14.4");
    box.fake_tool("stat", "echo u1");
    box.fake_tool("id", "echo 501");
    // launchctl asuser UID /usr/bin/sudo -u USER EXE remote-helper ...: only the remote helper is let through.
    box.fake_tool("launchctl", "shift 3\nexec \"$(dirname \"$0\")/sudo\" \"$@\"");
    box.fake_tool("sudo", "[ \"$4\" = remote-helper ] || exit 1\nshift 2\nexec \"$@\"");

    testing::WsServer server;
    auto running = testing::start_run(testing::enrolled_config(server.url(), "device-road"), box.dir() / "agent.toml",
                                      box.dir() / "agent.out");
    ASSERT_TRUE(running);
    testing::AgentProcess& agent = *running;
    auto peer = testing::greeted_session(server, agent, kWait);
    ASSERT_TRUE(peer);
    auto helper_log = [&] { return testing::read_file(box.rooted("/tmp/tarq-helper.log")); };

    peer->send_text(R"({"type":"remote_desktop_relay_request","session_id":"road-1","target_width":320,)"
                    R"("target_height":180,"target_fps":15,"display_id":null,"target_quality":80})");
    auto frame = next(*peer, "remote_desktop_frame");
    ASSERT_TRUE(frame) << agent.output() << helper_log();
    EXPECT_EQ(frame->get<AgentMessage::RemoteDesktopFrame>()->session_id, "road-1");
    EXPECT_EQ(frame->get<AgentMessage::RemoteDesktopFrame>()->device_id, "device-road");

    const std::string dir = (box.dir() / "files").string();
    peer->send_text(R"({"type":"remote_fs_list","session_id":"road-1","path":")" + dir + R"("})");
    auto listed = next(*peer, "remote_fs_list_result");
    ASSERT_TRUE(listed) << agent.output() << helper_log();
    const auto* list = listed->get<AgentMessage::RemoteFsListResult>();
    EXPECT_TRUE(list->success) << list->message;
    ASSERT_EQ(list->entries.size(), 1u);
    EXPECT_EQ(list->entries[0].name, "inner");
    EXPECT_NE(helper_log().find("helper starting relayed remote desktop session"), std::string::npos);

    peer->send_text(R"({"type":"remote_desktop_close","session_id":"road-1","reason":"operator_closed"})");
    auto closed = next(*peer, "remote_desktop_closed");
    ASSERT_TRUE(closed) << agent.output() << helper_log();
    EXPECT_EQ(closed->get<AgentMessage::RemoteDesktopClosed>()->reason, CloseReason::OperatorClosed);
    testing::poll_until([&] { return helper_log().find("remote-helper process exiting cleanly") != std::string::npos; },
                        kWait, 20ms);
    EXPECT_NE(helper_log().find("remote-helper process exiting cleanly"), std::string::npos) << helper_log();
}

}  // namespace
}  // namespace tarq
