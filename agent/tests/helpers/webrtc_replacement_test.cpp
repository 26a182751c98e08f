// A WebRTC session asked for again while it runs, as a viewer that reconnects does: `tarq-agent run` against a
// WebSocket server on 127.0.0.1 starts the real remote-helper role through the console-user stand-ins `make run`
// uses, and each viewer is a real receive-only webrtcbin on 127.0.0.1 that trickles its candidates right behind its
// offer, as a browser does, and decodes what it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "../operations/daemon_fixture.hpp"
#include "common/paths.hpp"
#include "platform/standin_desktop.hpp"
#include "testing/h264_pictures.hpp"
#include "testing/offering_peer.hpp"
#include "testing/scoped_env.hpp"

// GLib and GStreamer (the viewers') keep process-lifetime allocations that are never freed by design.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgobject-2.0.so\nleak:libnice.so\n"
           "leak:libcrypto.so\n";
}

namespace tarq {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// A helper's start, its answer and its first pictures on a loaded machine.
constexpr auto kSessionWait = 60s;
// Well past the daemon's 5 s kill of a closed helper.
constexpr auto kHelperEndWait = 20s;
// Enough pictures to show a stream, not a stray key frame.
constexpr size_t kPicturesShown = 5;

std::string json_text(std::string_view s) {
    std::string out;
    wire::write_string(out, s);
    return out;
}

class WebRtcReplacement : public testing::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        sandbox.fake_tool("sw_vers", "echo 14.4.1");
        std::filesystem::create_directories(sandbox.rooted("/tmp"));  // the helpers' sockets and log
        ASSERT_EQ(std::system(("bash '" + std::string(TARQ_SOURCE_DIR) + "/scripts/console-user-tools' '" +
                               sandbox.tools().string() + "'")
                                  .c_str()),
                  0);
        // Each helper that carried a DTLS session exits with GLib's and OpenSSL's allocations in place.
        const auto suppressions = sandbox.dir() / "lsan-suppressions";
        testing::write_file(suppressions,
                            std::string(__lsan_default_suppressions()) + "leak:remote_desktop/webrtc.cpp\n");
        lsan_env.emplace("LSAN_OPTIONS", "suppressions=" + suppressions.string());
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

    // One viewer of the session: its peer, and where its part of the server's frames begins.
    struct Viewer {
        testing_rd::OfferingPeer rtc{testing_rd::kH264Offer};
        size_t from = 0;
        size_t next_frame = 0;  // the first frame not yet looked at for the helper's answer and candidates
        bool answered = false;
    };

    // The viewer's offer as a request for `id`, its candidates right behind it.
    void ask(Viewer& v, const std::string& id) {
        v.rtc.set_latency_ms(0);
        const std::string offer = v.rtc.make_offer();
        const auto until = std::chrono::steady_clock::now() + kSessionWait;
        while (v.rtc.candidates().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(v.rtc.candidates().empty()) << "the viewer gathered no candidate";
        v.from = v.next_frame = peer->frames().size();
        peer->send_text(R"({"type":"remote_desktop_request","session_id":")" + id + R"(","sdp":)" + json_text(offer) +
                        R"(,"codec":{"codec":"h264_software","target_width":320,"target_height":180,)"
                        R"("target_fps":15},"ice_servers":[]})");
        for (const auto& [index, candidate] : v.rtc.candidates())
            peer->send_text(R"({"type":"remote_desktop_ice","session_id":")" + id + R"(","candidate":)" +
                            json_text(candidate) + R"(,"sdp_mid":null,"sdp_m_line_index":)" +
                            std::to_string(index) + "}");
    }

    // Plays the server's part for the viewer: hands it the session's answer once it comes. The viewer is one whose
    // own checks cannot reach the helper (as from behind a NAT that only a check from the helper opens): it never
    // learns the helper's candidates, so only the helper's checks towards the viewer's candidates connect them.
    void relay(Viewer& v, const std::string& id) {
        const auto frames = peer->frames();
        for (; v.next_frame < frames.size() && !v.answered; ++v.next_frame) {
            const auto& f = frames[v.next_frame];
            if (f.type() != "remote_desktop_answer") continue;
            auto m = testing::frame_json(f);
            if (testing::text_member(m, "session_id") != id) continue;
            std::string answer;
            std::istringstream lines(testing::text_member(m, "sdp"));
            for (std::string l; std::getline(lines, l);)
                if (l.rfind("a=candidate", 0) != 0 && l.rfind("a=end-of-candidates", 0) != 0) answer += l + "\n";
            v.rtc.take_answer(answer);
            v.answered = true;
        }
    }

    // Whether the viewer decodes a stream of pictures within the wait.
    bool streams(Viewer& v, const std::string& id) {
        const auto until = std::chrono::steady_clock::now() + kSessionWait;
        while (std::chrono::steady_clock::now() < until) {
            relay(v, id);
            int width = 0;
            if (testing_rd::decoded_pictures(v.rtc.units(), &width) >= kPicturesShown) return width == 320;
            std::this_thread::sleep_for(50ms);
        }
        return false;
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

    // Two helpers started side by side (in either order): one has ended, the other serves.
    void expect_one_of_two_helpers_serves() {
        const auto pids = helper_pids();
        ASSERT_EQ(pids.size(), 2u) << trace();
        const auto until = std::chrono::steady_clock::now() + kHelperEndWait;
        auto gone = [&] { return testing::process_gone(pids[0]) + testing::process_gone(pids[1]); };
        while (gone() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(gone(), 1) << trace();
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

    // Messages reach the server in the order the daemon queues them: once the roots asked for now are back, so is
    // everything queued before.
    void barrier() {
        const size_t roots = count_kind("barrier", "remote_fs_roots_result");
        peer->send_text(R"({"type":"remote_files_request","session_id":"barrier"})");
        const auto until = std::chrono::steady_clock::now() + kSessionWait;
        while (count_kind("barrier", "remote_fs_roots_result") == roots && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ASSERT_GT(count_kind("barrier", "remote_fs_roots_result"), roots) << trace();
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
    ScopedEnv log_env{"TARQ_LOG", "info,tarq_agent::remote_helper=debug,tarq_agent::gstreamer=warn"};
    ScopedEnv colour_env{"NO_COLOR", "1"};
    std::optional<ScopedEnv> lsan_env;
    testing::WsServer server;
    std::shared_ptr<testing::WsPeer> peer;
};

TEST_F(WebRtcReplacement, TheReplacementsViewerDecodesPicturesAndTheEarlierHelperEnds) {
    const std::string id = "again";
    Viewer first;
    ask(first, id);
    ASSERT_TRUE(streams(first, id)) << "the first viewer got no pictures" << trace();
    const size_t launched = helper_pids().size();

    Viewer second;
    ask(second, id);
    ASSERT_TRUE(streams(second, id)) << "the replacement's viewer got no pictures" << trace();
    const auto pids = helper_pids();
    ASSERT_EQ(pids.size(), launched + 1) << trace();
    EXPECT_TRUE(testing::wait_process_gone(pids[launched - 1], kHelperEndWait)) << trace();
    EXPECT_FALSE(testing::process_gone(pids[launched])) << trace();
    barrier();
    EXPECT_EQ(count_kind(id, "remote_desktop_closed"), 0u) << trace();
    // Nothing of the second viewer's went to the earlier helper, and nothing of it was lost on the way.
    const std::string helper_log = testing::read_file(sandbox.rooted(paths::kHelperLog));
    EXPECT_EQ(testing::count_of(helper_log, "helper failed to apply console ICE candidate"), 0u) << trace();
    EXPECT_EQ(testing::count_of(agent->output(), "dropping ICE candidate"), 0u) << trace();

    first.rtc.vanish();
    second.rtc.vanish();
}

TEST_F(WebRtcReplacement, ACloseWhileTheReplacementStartsEndsTheSessionInEveryHelper) {
    const std::string id = "closed-again";
    Viewer first;
    ask(first, id);
    ASSERT_TRUE(streams(first, id)) << "the first viewer got no pictures" << trace();
    const size_t launched = helper_pids().size();

    Viewer second;
    ask(second, id);
    peer->send_text(R"({"type":"remote_desktop_close","session_id":")" + id + R"(","reason":"operator_closed"})");
    // Both helpers' connections end: the earlier one's and the replacement's.
    ASSERT_TRUE(agent->wait_for_output("helper connection ended session_id=" + id, kSessionWait, 2)) << trace();
    barrier();
    const auto pids = helper_pids();
    ASSERT_EQ(pids.size(), launched + 1) << trace();
    for (pid_t pid : pids) EXPECT_TRUE(testing::wait_process_gone(pid, kHelperEndWait)) << pid << trace();
    // The session's one close, with the operator's reason, is the last the server hears of it.
    auto kinds = kinds_of(id);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "remote_desktop_closed"), 1) << trace();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "remote_desktop_closed") << trace();
    for (const auto& f : peer->frames()) {
        if (f.type() != "remote_desktop_closed") continue;
        auto v = testing::frame_json(f);
        if (testing::text_member(v, "session_id") == id) {
            EXPECT_EQ(testing::text_member(v, "reason"), "operator_closed") << trace();
        }
    }

    first.rtc.vanish();
    second.rtc.vanish();
}

// Two requests for one id right behind each other, both helpers still starting: the later one serves the session,
// its viewer's candidates reach it, and a close right behind ends both.
TEST_F(WebRtcReplacement, OfTwoRequestsStillStartingTheLaterOneServes) {
    const std::string id = "twice";
    Viewer first, second;
    ask(first, id);
    ask(second, id);
    ASSERT_TRUE(streams(second, id)) << "the later request's viewer got no pictures" << trace();
    expect_one_of_two_helpers_serves();
    barrier();
    EXPECT_EQ(count_kind(id, "remote_desktop_closed"), 0u) << trace();
    first.rtc.vanish();
    second.rtc.vanish();
}

TEST_F(WebRtcReplacement, ACloseBehindTwoRequestsStillStartingEndsBothHelpers) {
    const std::string id = "twice-closed";
    Viewer first, second;
    ask(first, id);
    ask(second, id);
    peer->send_text(R"({"type":"remote_desktop_close","session_id":")" + id + R"(","reason":"operator_closed"})");
    ASSERT_TRUE(agent->wait_for_output("helper connection ended session_id=" + id, kSessionWait, 2)) << trace();
    barrier();
    const auto pids = helper_pids();
    ASSERT_EQ(pids.size(), 2u) << trace();
    for (pid_t pid : pids) EXPECT_TRUE(testing::wait_process_gone(pid, kHelperEndWait)) << pid << trace();
    auto kinds = kinds_of(id);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "remote_desktop_closed"), 1) << trace();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "remote_desktop_closed") << trace();
    first.rtc.vanish();
    second.rtc.vanish();
}

// The operator closed a session still starting and asked for the same id again: the close was the earlier
// request's, and the new session runs.
TEST_F(WebRtcReplacement, ACloseBeforeARequestForTheSameIdEndsOnlyTheEarlierStart) {
    const std::string id = "closed-then-again";
    Viewer first, second;
    ask(first, id);
    peer->send_text(R"({"type":"remote_desktop_close","session_id":")" + id + R"(","reason":"operator_closed"})");
    ask(second, id);
    ASSERT_TRUE(streams(second, id)) << "the new request's viewer got no pictures" << trace();
    expect_one_of_two_helpers_serves();
    barrier();
    EXPECT_EQ(count_kind(id, "remote_desktop_closed"), 0u) << trace();
    first.rtc.vanish();
    second.rtc.vanish();
}

}  // namespace
}  // namespace tarq
