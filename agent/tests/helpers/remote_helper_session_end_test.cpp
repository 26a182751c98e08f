// How helper-hosted remote desktop sessions end, as the server sees it: `tarq-agent run` against a WebSocket server
// on 127.0.0.1 starts the real remote-helper role through the console-user stand-ins `make run` uses, and the server
// counts what it receives of each session. Every session gets exactly one `remote_desktop_closed`, and nothing of the
// session comes after it; a second request for a running session replaces it without ending it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "../operations/daemon_fixture.hpp"
#include "common/paths.hpp"
#include "platform/standin_desktop.hpp"
#include "testing/scoped_env.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// A helper's start, its first pictures and a WebRTC answer on a loaded machine.
constexpr auto kSessionWait = 60s;
// Well past the daemon's 5 s kill of a closed helper.
constexpr auto kHelperEndWait = 20s;

// An offer as a browser makes it for a receive-only H.264 video: enough for the helper to answer.
std::string webrtc_offer() {
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "a=msid-semantic: WMS\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Qw3r\r\na=ice-pwd:4XlH5mbzyZWSDtOhnsKJ8bYc\r\n"
           "a=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:"
           "5C:09:5E:D6:BC\r\n"
           "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:102 H264/90000\r\n"
           "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
    }
    return out + "\"";
}

// A transport's request, and the kind of message that shows its session is running: a stream of them, or one
// (the answer) per helper.
struct Transport {
    std::string name;
    std::string running_kind;
    std::string (*request)(const std::string& id);
    bool streams = true;
};

const std::vector<Transport> kTransports = {
    {"relay", "remote_desktop_frame",
     [](const std::string& id) {
         return R"({"type":"remote_desktop_relay_request","session_id":")" + id +
                R"(","target_width":320,"target_height":180,"target_fps":15,"display_id":null,"target_quality":80})";
     }},
    {"webcodecs", "remote_desktop_video_chunk",
     [](const std::string& id) {
         return R"({"type":"remote_desktop_web_codecs_request","session_id":")" + id +
                R"(","target_width":320,"target_height":180,"target_fps":15,"codec":{"codec":"h264_software",)"
                R"("target_width":320,"target_height":180,"target_fps":15},"display_id":null})";
     }},
    {"webrtc", "remote_desktop_answer",
     [](const std::string& id) {
         return R"({"type":"remote_desktop_request","session_id":")" + id + R"(","sdp":)" + json_text(webrtc_offer()) +
                R"(,"codec":{"codec":"h264_software","target_width":320,"target_height":180,"target_fps":15},)"
                R"("ice_servers":[]})";
     },
     false},
};

std::string close_request(const std::string& id) {
    return R"({"type":"remote_desktop_close","session_id":")" + id + R"(","reason":"operator_closed"})";
}

class HelperSessionEnd : public testing::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        sandbox.fake_tool("sw_vers", "echo 14.4.1");
        std::filesystem::create_directories(sandbox.rooted("/tmp"));  // the helpers' sockets and log
        ASSERT_EQ(std::system(("bash '" + std::string(TARQ_SOURCE_DIR) + "/scripts/console-user-tools' '" +
                               sandbox.tools().string() + "'")
                                  .c_str()),
                  0);
        // As connect_agent, with room for the desktop-helper probe of the greeting on a loaded machine.
        AgentConfig config;
        config.server_url = server.url();
        config.device_id = device_id;
        config.device_token = SecretString("token-123");
        config.agent_version = "0.1.0";
        ASSERT_TRUE(save_agent_config(config, config_path()).ok());
        agent = std::make_unique<testing::AgentProcess>(
            std::filesystem::path(TARQ_BIN_DIR) / "tarq-agent",
            std::vector<std::string>{"run", "--config", config_path().string()}, sandbox.dir() / "agent.out");
        ASSERT_TRUE(server.wait_connections(1, kSessionWait)) << agent->output();
        peer = server.connection(0);
        ASSERT_TRUE(peer->next_of_type("patch_scan", kSessionWait)) << agent->output();
    }

    // The process ids of the remote helpers launched so far, in launch order.
    std::vector<pid_t> helper_pids() const {
        std::vector<pid_t> out;
        std::istringstream in(testing::read_file(pids_file));
        long pid = 0;
        for (std::string role; in >> pid >> role;)
            if (role == "remote-helper") out.push_back(static_cast<pid_t>(pid));
        return out;
    }

    template <class F>
    static bool eventually(F done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The kinds of the frames the server got for `session`, in arrival order.
    std::vector<std::string> kinds_of(const std::string& session) const {
        std::vector<std::string> out;
        for (const auto& f : peer->frames()) {
            auto v = testing::frame_json(f);
            const auto* id = v.is_object() ? v.find("session_id") : nullptr;
            if (id && id->is_string() && id->as_string() == session) out.push_back(f.type());
        }
        return out;
    }
    size_t count_kind(const std::string& session, const std::string& kind) const {
        auto kinds = kinds_of(session);
        return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
    }
    // What came of `session` after its first close (empty when there is no close).
    std::vector<std::string> after_close(const std::string& session) const {
        auto kinds = kinds_of(session);
        auto at = std::find(kinds.begin(), kinds.end(), "remote_desktop_closed");
        if (at == kinds.end()) return {};
        return {at + 1, kinds.end()};
    }
    std::optional<wire::Value> first_close(const std::string& session) const {
        for (const auto& f : peer->frames()) {
            if (f.type() != "remote_desktop_closed") continue;
            auto v = testing::frame_json(f);
            const auto* id = v.is_object() ? v.find("session_id") : nullptr;
            if (id && id->is_string() && id->as_string() == session) return v;
        }
        return std::nullopt;
    }

    // Once the daemon has read the helper's end and the server has everything the daemon sent before the answer to a
    // later request, anything of the session still to come would have been sent already.
    void settle(const std::string& session, size_t ended_connections = 1) {
        ASSERT_TRUE(agent->wait_for_output("helper connection ended session_id=" + session, kHelperEndWait,
                                           ended_connections))
            << trace();
        barrier();
    }
    // Messages reach the server in the order the daemon queues them: once the roots asked for now are back, so is
    // everything queued before.
    void barrier() {
        const size_t roots = count_kind("barrier", "remote_fs_roots_result");
        peer->send_text(R"({"type":"remote_files_request","session_id":"barrier"})");
        ASSERT_TRUE(eventually([&] { return count_kind("barrier", "remote_fs_roots_result") > roots; }, 20s))
            << trace();
    }

    std::string trace() const {
        std::string kinds;
        for (const auto& f : peer->frames()) kinds += " " + f.type();
        return "\n--- frames:" + kinds + "\n--- agent:\n" + agent->output() + "\n--- helper log:\n" +
               testing::read_file(sandbox.rooted(paths::kHelperLog));
    }

    std::filesystem::path pids_file = sandbox.dir() / "helper-pids";
    ScopedEnv pids_env{"TARQ_HELPER_PIDS", pids_file.string()};
    ScopedEnv size_env{platform::macos::kStandInDisplaySizeEnv.data(), "320x180"};
    // As `make run` has it: WebRTC on loopback only, with no STUN server.
    ScopedEnv stun_env{"TARQ_WEBRTC_STUN_HOST", "none"};
    ScopedEnv ice_env{"TARQ_WEBRTC_ICE_ADDRESSES", "127.0.0.1"};
    ScopedEnv log_env{"TARQ_LOG", "info,tarq_agent::remote_helper=debug"};
    ScopedEnv colour_env{"NO_COLOR", "1"};
    testing::WsServer server;
    std::shared_ptr<testing::WsPeer> peer;
};

TEST_F(HelperSessionEnd, AnOperatorCloseOfARunningSessionIsItsOneAndLastMessage) {
    for (const auto& t : kTransports) {
        SCOPED_TRACE(t.name);
        const std::string id = "running-" + t.name;
        peer->send_text(t.request(id));
        ASSERT_TRUE(eventually([&] { return count_kind(id, t.running_kind) > 0; }, kSessionWait)) << trace();
        peer->send_text(close_request(id));
        settle(id);
        auto closed = first_close(id);
        ASSERT_TRUE(closed) << trace();
        EXPECT_EQ(closed->find("reason")->as_string(), "operator_closed");
        EXPECT_EQ(count_kind(id, "remote_desktop_closed"), 1u) << trace();
        EXPECT_EQ(after_close(id), std::vector<std::string>{}) << trace();
        auto pids = helper_pids();
        ASSERT_FALSE(pids.empty());
        EXPECT_TRUE(testing::wait_process_gone(pids.back(), kHelperEndWait)) << trace();
    }
}

TEST_F(HelperSessionEnd, ASessionClosedRightAfterItsRequestGoesNoFurther) {
    for (const auto& t : kTransports) {
        SCOPED_TRACE(t.name);
        const std::string id = "early-" + t.name;
        const size_t launched = helper_pids().size();
        // The close comes while the helper is still starting: it is held back and forwarded once the helper is in.
        peer->send_text(t.request(id));
        peer->send_text(close_request(id));
        settle(id);
        auto closed = first_close(id);
        ASSERT_TRUE(closed) << trace();
        EXPECT_EQ(closed->find("reason")->as_string(), "operator_closed");
        EXPECT_EQ(count_kind(id, "remote_desktop_closed"), 1u) << trace();
        EXPECT_EQ(after_close(id), std::vector<std::string>{}) << trace();
        auto pids = helper_pids();
        ASSERT_EQ(pids.size(), launched + 1) << trace();
        EXPECT_TRUE(testing::wait_process_gone(pids.back(), kHelperEndWait)) << trace();
    }
}

TEST_F(HelperSessionEnd, ASecondRequestForARunningSessionReplacesItsHelper) {
    for (const auto& t : kTransports) {
        SCOPED_TRACE(t.name);
        const std::string id = "again-" + t.name;
        peer->send_text(t.request(id));
        ASSERT_TRUE(eventually([&] { return count_kind(id, t.running_kind) > 0; }, kSessionWait)) << trace();
        const size_t launched = helper_pids().size();

        peer->send_text(t.request(id));
        // The earlier helper ends quietly: the new request took the session over.
        ASSERT_TRUE(eventually([&] { return helper_pids().size() == launched + 1; }, kSessionWait)) << trace();
        const auto pids = helper_pids();
        EXPECT_TRUE(testing::wait_process_gone(pids[launched - 1], kHelperEndWait)) << trace();
        ASSERT_TRUE(agent->wait_for_output("helper connection ended session_id=" + id, kHelperEndWait)) << trace();
        barrier();
        const size_t before = count_kind(id, t.running_kind);
        // The new helper serves: what shows now is its own, and input for the session finds it.
        ASSERT_TRUE(eventually(
                        [&] {
                            const size_t now = count_kind(id, t.running_kind);
                            return t.streams ? now > before : now >= 2;
                        },
                        kSessionWait))
            << trace();
        peer->send_text(R"({"type":"input","session_id":")" + id +
                        R"(","event":{"kind":"pointer_move","x":5,"y":6}})");
        EXPECT_EQ(count_kind(id, "remote_desktop_closed"), 0u) << trace();
        EXPECT_FALSE(testing::process_gone(pids[launched])) << trace();

        peer->send_text(close_request(id));
        settle(id, 2);
        EXPECT_EQ(count_kind(id, "remote_desktop_closed"), 1u) << trace();
        EXPECT_EQ(first_close(id)->find("reason")->as_string(), "operator_closed");
        EXPECT_EQ(after_close(id), std::vector<std::string>{}) << trace();
        EXPECT_TRUE(testing::wait_process_gone(pids[launched], kHelperEndWait)) << trace();
    }
    const std::string out = agent->output();
    EXPECT_EQ(testing::count_of(out, "INPUT DROPPED"), 0u) << out;
    EXPECT_EQ(testing::count_of(out, "helper exited without closing the session"), 0u) << out;
}

}  // namespace
}  // namespace tarq
