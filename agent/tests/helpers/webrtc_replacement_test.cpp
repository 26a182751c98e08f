// A WebRTC session asked for again while it runs, as a viewer that reconnects does: `tarq-agent run` against a
// WebSocket server on 127.0.0.1 starts the real remote-helper role through the console-user stand-ins `make run`
// uses, and each viewer is a real receive-only webrtcbin on 127.0.0.1 that trickles its candidates right behind its
// offer, as a browser does, and decodes what it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "remote_helper_fixture.hpp"
#include "testing/h264_pictures.hpp"
#include "testing/offering_peer.hpp"

// The viewers' GLib and GStreamer.
extern "C" const char* __lsan_default_suppressions() { return tarq::testing::kGStreamerLeaks; }

namespace tarq {
namespace {

using namespace std::chrono_literals;
using testing::close_request;
using testing::json_text;

// Enough pictures to show a stream, not a stray key frame.
constexpr size_t kPicturesShown = 5;

class WebRtcReplacement : public testing::RemoteHelperDaemon {
protected:
    WebRtcReplacement() : RemoteHelperDaemon("info,tarq_agent::remote_helper=debug,tarq_agent::gstreamer=warn") {}

    void SetUp() override {
        // Set before the agent starts, so that every helper it launches has it.
        lsan_env.emplace("LSAN_OPTIONS", testing::webrtc_helper_lsan_options(sandbox.dir()));
        RemoteHelperDaemon::SetUp();
    }
    void TearDown() override {
        // The viewers go before the agent does, as closed browser tabs.
        first.rtc.vanish();
        second.rtc.vanish();
        RemoteHelperDaemon::TearDown();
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

    // Two helpers started side by side (in either order): one has ended, the other serves.
    void expect_one_of_two_helpers_serves() {
        const auto pids = helper_pids();
        ASSERT_EQ(pids.size(), 2u) << trace();
        const auto until = std::chrono::steady_clock::now() + kHelperEndWait;
        auto gone = [&] { return testing::process_gone(pids[0]) + testing::process_gone(pids[1]); };
        while (gone() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(gone(), 1) << trace();
    }

    // Both helpers' connections end, each helper ends, and the session's one close, with the operator's reason, is
    // the last the server hears of it.
    void expect_both_helpers_end(const std::string& id, size_t helpers) {
        ASSERT_TRUE(agent->wait_for_output("helper connection ended session_id=" + id, kSessionWait, 2)) << trace();
        barrier();
        const auto pids = helper_pids();
        ASSERT_EQ(pids.size(), helpers) << trace();
        for (pid_t pid : pids) EXPECT_TRUE(testing::wait_process_gone(pid, kHelperEndWait)) << pid << trace();
        auto kinds = kinds_of(id);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "remote_desktop_closed"), 1) << trace();
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds.back(), "remote_desktop_closed") << trace();
    }

    // Of two helpers started for `id`, one serves and the session was never closed.
    void expect_one_serves_unclosed(const std::string& id) {
        expect_one_of_two_helpers_serves();
        barrier();
        EXPECT_EQ(count_kind(id, "remote_desktop_closed"), 0u) << trace();
    }

    std::optional<testing::ScopedEnv> lsan_env;
    // The earlier request's viewer and the later one's.
    Viewer first, second;
};

TEST_F(WebRtcReplacement, TheReplacementsViewerDecodesPicturesAndTheEarlierHelperEnds) {
    const std::string id = "again";
    ask(first, id);
    ASSERT_TRUE(streams(first, id)) << "the first viewer got no pictures" << trace();
    const size_t launched = helper_pids().size();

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
}

TEST_F(WebRtcReplacement, ACloseWhileTheReplacementStartsEndsTheSessionInEveryHelper) {
    const std::string id = "closed-again";
    ask(first, id);
    ASSERT_TRUE(streams(first, id)) << "the first viewer got no pictures" << trace();
    const size_t launched = helper_pids().size();

    ask(second, id);
    peer->send_text(close_request(id));
    // The earlier helper and the replacement both end.
    ASSERT_NO_FATAL_FAILURE(expect_both_helpers_end(id, launched + 1));
    for (const auto& f : peer->frames()) {
        if (f.type() != "remote_desktop_closed") continue;
        auto v = testing::frame_json(f);
        if (testing::text_member(v, "session_id") == id) {
            EXPECT_EQ(testing::text_member(v, "reason"), "operator_closed") << trace();
        }
    }
}

// Two requests for one id right behind each other, both helpers still starting: the later one serves the session,
// its viewer's candidates reach it, and a close right behind ends both.
TEST_F(WebRtcReplacement, OfTwoRequestsStillStartingTheLaterOneServes) {
    const std::string id = "twice";
    ask(first, id);
    ask(second, id);
    ASSERT_TRUE(streams(second, id)) << "the later request's viewer got no pictures" << trace();
    expect_one_serves_unclosed(id);
}

TEST_F(WebRtcReplacement, ACloseBehindTwoRequestsStillStartingEndsBothHelpers) {
    const std::string id = "twice-closed";
    ask(first, id);
    ask(second, id);
    peer->send_text(close_request(id));
    ASSERT_NO_FATAL_FAILURE(expect_both_helpers_end(id, 2));
}

// The operator closed a session still starting and asked for the same id again: the close was the earlier
// request's, and the new session runs.
TEST_F(WebRtcReplacement, ACloseBeforeARequestForTheSameIdEndsOnlyTheEarlierStart) {
    const std::string id = "closed-then-again";
    ask(first, id);
    peer->send_text(close_request(id));
    ask(second, id);
    ASSERT_TRUE(streams(second, id)) << "the new request's viewer got no pictures" << trace();
    expect_one_serves_unclosed(id);
}

}  // namespace
}  // namespace tarq
