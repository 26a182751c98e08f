// `tarq-agent run` with its remote helpers (as in remote_helper_fixture.hpp), and WebRTC viewers of their sessions:
// each viewer is a real receive-only webrtcbin on 127.0.0.1 that trickles its candidates right behind its offer, as a
// browser does, and decodes what it receives.
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include "remote_helper_fixture.hpp"
#include "testing/h264_pictures.hpp"
#include "testing/offering_peer.hpp"
#include "testing/poll_until.hpp"

namespace tarq::testing {

class WebRtcViewingDaemon : public RemoteHelperDaemon {
protected:
    // Enough pictures to show a stream, not a stray key frame.
    static constexpr size_t kPicturesShown = 5;

    explicit WebRtcViewingDaemon(const std::string& log) : RemoteHelperDaemon(log) {}

    void SetUp() override {
        // Set before the agent starts, so that every helper it launches has it.
        lsan_env.emplace("LSAN_OPTIONS", webrtc_helper_lsan_options(sandbox.dir()));
        RemoteHelperDaemon::SetUp();
    }
    void TearDown() override {
        // The viewers go before the agent does, as closed browser tabs.
        first.rtc.vanish();
        second.rtc.vanish();
        RemoteHelperDaemon::TearDown();
    }

    // One viewer of a session: its peer, and where its part of the server's frames begins.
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
        testing::poll_until([&] { return !v.rtc.candidates().empty(); }, kSessionWait, 10ms);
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
            auto m = frame_json(f);
            if (text_member(m, "session_id") != id) continue;
            std::string answer;
            std::istringstream lines(text_member(m, "sdp"));
            for (std::string l; std::getline(lines, l);)
                if (l.rfind("a=candidate", 0) != 0 && l.rfind("a=end-of-candidates", 0) != 0) answer += l + "\n";
            v.rtc.take_answer(answer);
            v.answered = true;
        }
    }

    // Whether the viewer decodes `pictures` pictures of the stand-in display's width within the wait.
    bool streams(Viewer& v, const std::string& id, size_t pictures = kPicturesShown) {
        int width = 0;
        const bool decoded = testing::poll_until(
            [&] {
                relay(v, id);
                return testing_rd::decoded_pictures(v.rtc.units(), &width) >= pictures;
            },
            kSessionWait, 50ms);
        return decoded && width == 320;
    }

    std::optional<ScopedEnv> lsan_env;
    // A session's viewer, and the one of a request that replaces it.
    Viewer first, second;
};

}  // namespace tarq::testing
