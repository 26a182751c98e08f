// How helper-hosted remote desktop sessions end, as the server sees it: `tarq-agent run` against a WebSocket server
// on 127.0.0.1 starts the real remote-helper role through the console-user stand-ins `make run` uses, and the server
// counts what it receives of each session. Every session gets exactly one `remote_desktop_closed`, and nothing of the
// session comes after it; a second request for a running session replaces it without ending it.
#include <gtest/gtest.h>

#include <algorithm>

#include "remote_helper_fixture.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
using testing::close_request;
using testing::json_text;
using testing::webrtc_offer;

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

class HelperSessionEnd : public testing::RemoteHelperDaemon {
protected:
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
