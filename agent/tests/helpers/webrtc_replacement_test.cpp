// A WebRTC session asked for again while it runs, as a viewer that reconnects does: `tarq-agent run` against a
// WebSocket server on 127.0.0.1 starts the real remote-helper role through the console-user stand-ins `make run`
// uses, and each request's viewer is a real webrtcbin (webrtc_viewer_fixture.hpp).
#include <gtest/gtest.h>

#include <algorithm>

#include "webrtc_viewer_fixture.hpp"
#include "testing/poll_until.hpp"

// The viewers' GLib and GStreamer.
extern "C" const char* __lsan_default_suppressions() { return tarq::testing::kGStreamerLeaks; }

namespace tarq {
namespace {

using namespace std::chrono_literals;
using testing::close_request;

class WebRtcReplacement : public testing::WebRtcViewingDaemon {
protected:
    WebRtcReplacement() : WebRtcViewingDaemon("info,tarq_agent::remote_helper=debug,tarq_agent::gstreamer=warn") {}

    // Two helpers started side by side (in either order): one has ended, the other serves.
    void expect_one_of_two_helpers_serves() {
        const auto pids = helper_pids();
        ASSERT_EQ(pids.size(), 2u) << trace();
        auto gone = [&] { return testing::process_gone(pids[0]) + testing::process_gone(pids[1]); };
        testing::poll_until([&] { return gone() != 0; }, kHelperEndWait, 20ms);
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
