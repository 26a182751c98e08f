// The WebRTC session against a real second peer: a webrtcbin in the test makes the offer, as a browser would, and
// decodes what arrives; everything travels over 127.0.0.1 without any STUN server.
#include <gtest/gtest.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "remote_desktop/webrtc.hpp"
#include "remote_desktop/webrtc_peer.hpp"
#include "fake_stun.hpp"
#include "testing/offering_peer.hpp"
#include "scripted_backend.hpp"
#include "common/runtime.hpp"
#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"
#include "testing/test_logging.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scoped_settings.hpp"

// GLib and GStreamer keep process-lifetime allocations (type system, registry) that are never freed by design, and
// GStreamer's DTLS elements leave OpenSSL state of a finished handshake behind (reported from libcrypto alone,
// whose frames the sanitizer cannot unwind past).
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker finds this hook by its exact name, so it needs C linkage and must stay
    // outside the namespaces. Each line of the string is one pattern; a leak is dropped when a
    // frame of its allocation stack matches.
    return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgobject-2.0.so\nleak:libnice.so\n"
           "leak:libcrypto.so\n";
}

namespace tarq::webrtc {
namespace {

using namespace std::chrono_literals;
using testing_rd::display;
using testing_rd::ScriptedBackend;
using testing_rd::solid_frame;
using Ice = AgentMessage::RemoteDesktopIce;
using Diag = AgentMessage::RemoteDesktopDiagnostic;

// W2_FILTER replaces the whole default filter rather than adding to it. Many tests here count log
// lines through lines_with, so a filter that drops the lines they look for makes those
// expectations fail.
void install_logging() {
    testing::install_test_logging(std::getenv("W2_FILTER")
                                      ? std::getenv("W2_FILTER")
                                      : "info,tarq_agent::gstreamer=warn,tarq_agent::webrtc=debug");
}
// A mark in the log by time, not by position: once the ring is full (a long test before this one), its length stays
// put while old lines leave.
using LogMark = logbuf::Timestamp;
// The cast brings the clock's own tick, which differs between standard libraries, to the
// nanoseconds that the ring's timestamps are compared in. Take the mark before starting the work
// whose lines are to be counted.
LogMark log_mark() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
// Gives the ring's entries from the mark onwards, the mark's own instant included, that hold
// `text` as a plain substring. Tests compare the count, so a phrase that also occurs inside
// another message would be counted twice.
std::vector<std::string> lines_with(LogMark from, std::string_view text) {
    std::vector<std::string> out;
    for (const auto& e : logbuf::log_ring().entries())
        if (e.stored >= from && e.line.find(text) != std::string::npos) out.push_back(e.line);
    return out;
}

// Runs `task` on the runtime; the future gives its result.
template <class T>
std::future<T> start(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
    // The promise is shared between this function and the coroutine, which may finish after this
    // function has returned. If the task throws, no value is set; the promise goes away with the
    // coroutine and get() on the future throws a broken-promise error instead of waiting forever.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        rt.executor(),
        [promise, t = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            // A void task has no result to hold in a variable, so the two forms are chosen at
            // compile time. In both, the promise is fulfilled only after the task has run to its
            // end.
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                promise->set_value();
            } else {
                T value = co_await std::move(t);
                promise->set_value(std::move(value));
            }
        },
        boost::asio::detached);
    return future;
}

// `done` is called again and again from the test's own thread, so it may do work as well as check:
// several callers drain the outbound queue inside it. Such a predicate has to cope with being
// called many times.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = 15s) {
    return testing::poll_until(std::move(done), limit);
}

using testing_rd::OfferingPeer;
using testing_rd::kH264Offer;
using testing_rd::wait_reply;

// Decodes access units in order; gives the size of every decoded picture.
std::vector<std::pair<int, int>> decode_all(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<std::pair<int, int>> sizes;
    // The decoder is opened without any out-of-band parameters, so the units must carry their own
    // SPS and PPS. A stream that leaves them out would decode to nothing.
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(ctx, nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    for (const auto& u : units) {
        // av_new_packet allocates the padding the decoder needs behind the data, which the vectors
        // do not promise; hence the copy instead of pointing the packet at the vector.
        av_new_packet(packet, static_cast<int>(u.size()));
        std::copy(u.begin(), u.end(), packet->data);
        avcodec_send_packet(ctx, packet);
        // The decoder keeps its own reference to what it still needs, so the packet can be emptied
        // here and reused for the next unit. The decoder is not flushed after the last unit:
        // pictures it still holds back are not counted, and the result may be shorter than the
        // input.
        av_packet_unref(packet);
        while (avcodec_receive_frame(ctx, frame) == 0) sizes.emplace_back(frame->width, frame->height);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return sizes;
}

NegotiatedCodec h264(uint32_t w, uint32_t h, uint32_t fps = 30) {
    return NegotiatedCodec{VideoCodec::H264Software, w, h, fps};
}

// One display whose picture changes with every frame asked for, so the encoder keeps producing real frames.
class MovingBackend final : public codec::CaptureBackend {
public:
    MovingBackend(uint32_t w, uint32_t h) : list_{display(1, w, h)}, w_(w), h_(h) {}
    const std::vector<DisplayInfo>& displays() const override { return list_; }
    std::optional<uint32_t> current_display() const override { return 1u; }
    const std::optional<std::string>& unavailable_reason() const override { return reason_; }
    // There is a single display, so a selection never changes anything, and false reports just
    // that.
    Result<bool> select_display(uint32_t) override { return false; }
    Result<std::optional<codec::CapturedFrame>> next_frame() override {
        // The shade moves by 7 each time and wraps at 256: frame 1 gives 7, frame 36 gives 252,
        // frame 37 gives 3. As 7 and 256 share no factor, no shade returns within 256 frames, and
        // two neighbouring frames always differ.
        return std::optional(solid_frame(w_, h_, static_cast<uint8_t>(++n_ * 7)));
    }

private:
    std::vector<DisplayInfo> list_;
    std::optional<std::string> reason_;
    uint32_t w_, h_;
    uint32_t n_ = 0;
};

std::unique_ptr<codec::CaptureBackend> moving_backend(uint32_t w, uint32_t h) {
    return std::make_unique<MovingBackend>(w, h);
}

// A session run against the offering peer: runtime, outbound queue, the helper's side of signalling.
struct Rig {
    // Members are destroyed in reverse order, so the sandbox with its fake tool, declared first,
    // outlives the runtime and whatever still runs on it.
    testing::Sandbox box;
    std::unique_ptr<runtime::Runtime> rt;
    bounded_queue::Sender<AgentMessage> tx;
    bounded_queue::Receiver<AgentMessage> rx;
    // Messages leave the queue once, so they are kept here for checks made later. It holds only
    // what relay_candidates has already taken; call that once more before checking what was sent
    // last.
    std::vector<AgentMessage> seen;

    Rig() {
        install_logging();
        box.fake_tool("sw_vers", "echo 14.4");
        // With "none" there is no fallback STUN host, so a session created with an empty server
        // list asks nobody outside. Both variables belong to the whole process and have to be set
        // before a session is created.
        tarq::testing::set_env("TARQ_WEBRTC_STUN_HOST", "none");
        tarq::testing::set_env("TARQ_WEBRTC_ICE_ADDRESSES", "127.0.0.1");
        rt = std::move(runtime::Runtime::build(2).value());
        // The bindings are new local names, so the two ends are moved on into the members. Tests
        // hand copies of `tx` to the sessions and read from `rx` alone.
        auto [t, r] = bounded_queue::make<AgentMessage>(64);
        tx = std::move(t);
        rx = std::move(r);
    }
    // Moves the agent's candidates (new since the last call) to the peer; keeps every message seen.
    void relay_candidates(OfferingPeer& peer) {
        // try_receive does not wait: the loop takes what is there now and returns, which suits a
        // call from inside a poll. `ice` points into the message, so it must be used before the
        // message is moved into `seen`.
        while (auto m = rx.try_receive()) {
            if (auto* ice = std::get_if<Ice>(&m->kind)) peer.add_candidate(ice->candidate);
            seen.push_back(std::move(*m));
        }
    }
    template <class K>
    std::vector<K> seen_of() const {
        return testing_rd::of_kind<K>(seen);
    }
    // A 320x180 session answered to the peer's offer, with the peer's candidates added and its answer taken.
    std::optional<WebRtcSession> answer(OfferingPeer& peer) {
        // Blocks the test's thread on each step in turn, so it must not be called from a task on
        // the runtime. On failure it has already recorded the error and gives an empty optional;
        // callers assert on that before using the session.
        const std::string offer = peer.make_offer();
        auto creating = start(*rt, create_webrtc_session(offer, h264(320, 180), {}, "d", "s", tx));
        auto created = creating.get();
        EXPECT_TRUE(created.ok()) << created.error().chain_text();
        if (!created.ok()) return std::nullopt;
        // Passes on the candidates the peer has gathered so far, before the peer has the answer.
        // The media line is named by index alone, and the result is dropped here because other
        // tests check it.
        for (const auto& [index, c] : peer.candidates()) {
            auto adding =
                start(*rt, add_remote_ice_candidate(*created->session.peer_connection, c, std::nullopt, index));
            (void)adding.get();
        }
        peer.take_answer(created->answer_sdp);
        return created->session;
    }
    // The session's encode loop over the moving stand-in picture.
    std::future<Status> stream(WebRtcSession& session) {
        // There is no display selection to follow, so the pointer is null. The future becomes
        // ready when the loop ends, which the tests bring about by closing the peer connection or
        // by making the peer vanish.
        return start(*rt, webrtc_encode_loop_with("d", "s", session, tx, nullptr, std::nullopt,
                                                  [](auto) -> Result<std::unique_ptr<codec::CaptureBackend>> {
                                                      return moving_backend(320, 180);
                                                  },
                                                  &encode::ffmpeg::system_registry()));
    }
};


TEST(WebRtcPeer, OfferingPeerReceivesDecodableFramesOverLoopback) {
    Rig rig;
    OfferingPeer peer(kH264Offer);
    // Making the offer also starts the peer's gathering, so its candidates can be waited for while
    // no answer exists yet.
    const std::string offer = peer.make_offer();
    ASSERT_TRUE(wait_for([&] { return !peer.candidates().empty(); }));  // gathered before any answer exists

    auto creating = start(*rig.rt,
                          create_webrtc_session(offer, h264(640, 360), {}, "dev-1", "rtc-1", rig.tx));
    auto created = creating.get();
    ASSERT_TRUE(created.ok()) << created.error().chain_text();
    WebRtcSession session = created->session;
    // The answer keeps the offer's payload type and profile and sends only.
    EXPECT_NE(created->answer_sdp.find("a=rtpmap:102 H264/90000"), std::string::npos) << created->answer_sdp;
    EXPECT_NE(created->answer_sdp.find("profile-level-id=42e01f"), std::string::npos) << created->answer_sdp;
    EXPECT_NE(created->answer_sdp.find("a=sendonly"), std::string::npos) << created->answer_sdp;
    // The track's identity, once, so a viewer finds the stream in its track event; each format parameter once.
    EXPECT_EQ(testing_rd::count(created->answer_sdp, "a=msid:"), 1u) << created->answer_sdp;
    // The line end is part of the search text: it pins the whole line, so a longer track name or
    // anything appended after "video" fails.
    EXPECT_NE(created->answer_sdp.find("a=msid:tarq-remote-desktop video\r\n"), std::string::npos)
        << created->answer_sdp;
    EXPECT_EQ(testing_rd::count(created->answer_sdp, "level-asymmetry-allowed"), 1u) << created->answer_sdp;
    EXPECT_EQ(testing_rd::count(created->answer_sdp, "packetization-mode"), 1u) << created->answer_sdp;
    // The bitrate a session starts with, in kbit/s, before any limit is set.
    EXPECT_EQ(session.bitrate->get(), 2000u);
    EXPECT_EQ(session.fps, 30u);

    // The peer's candidates arrive before it has the answer, as trickle ICE allows.
    for (const auto& [index, c] : peer.candidates()) {
        auto adding = start(*rig.rt, add_remote_ice_candidate(*session.peer_connection, c, std::string(""), index));
        Status added = adding.get();
        EXPECT_TRUE(added.ok()) << added.error().chain_text();
    }
    peer.take_answer(created->answer_sdp);

    // Nothing is ever put into it, so the loop runs with a selection to watch but never gets a
    // switch.
    auto selection = std::make_shared<LatestValue<uint32_t>>();
    LogMark mark = log_mark();
    auto looping = start(*rig.rt, webrtc_encode_loop_with("dev-1", "rtc-1", session, rig.tx, selection, std::nullopt,
                                                          [](auto) -> Result<std::unique_ptr<codec::CaptureBackend>> {
                                                              return moving_backend(640, 360);
                                                          },
                                                          &encode::ffmpeg::system_registry()));
    // The agent's candidates come over the queue while this wait runs, so they are relayed inside
    // the predicate. Waiting first and relaying afterwards would leave the peer without them
    // during the very time it needs them to connect.
    const bool enough = wait_for([&] {
        rig.relay_candidates(peer);
        return peer.unit_count() >= 20;
    });
    ASSERT_TRUE(enough) << created->answer_sdp << "units received: " << peer.unit_count() << ", samples written " << session.video_track->samples_written();

    // Closing is what ends the encode loop. The future is then waited for with a limit before
    // get(), since get() alone would hang the test if the loop failed to notice.
    auto closing = start(*rig.rt, close_peer_connection(*session.peer_connection));
    closing.get();
    ASSERT_EQ(looping.wait_for(10s), std::future_status::ready);
    Status ended = looping.get();
    EXPECT_TRUE(ended.ok()) << ended.error().chain_text();
    // A last drain: whatever was sent between the final poll and the end of the loop would
    // otherwise be missing from the counts below.
    rig.relay_candidates(peer);

    auto sizes = decode_all(peer.units());
    // At least 20 units came in, yet only 15 pictures are demanded, which leaves room for those
    // the decoder has not given out.
    ASSERT_GE(sizes.size(), 15u);
    for (const auto& s : sizes) EXPECT_EQ(s, (std::pair{640, 360}));

    auto ices = rig.seen_of<Ice>();
    ASSERT_FALSE(ices.empty());
    for (const auto& ice : ices) {
        // rfind with position 0 can match only at the start, so this reads as "begins with".
        EXPECT_EQ(ice.candidate.rfind("candidate:", 0), 0u) << ice.candidate;
        EXPECT_EQ(ice.sdp_mid, std::optional<std::string>(""));
        EXPECT_EQ(ice.sdp_m_line_index, std::optional<uint32_t>(0));
        EXPECT_EQ(ice.session_id, "rtc-1");
        EXPECT_NE(ice.candidate.find("127.0.0.1"), std::string::npos) << "only loopback candidates: " << ice.candidate;
    }
    auto diags = rig.seen_of<Diag>();
    // Exactly one diagnostic: the connection coming up is reported once, and a close from the
    // agent's own side adds none.
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0].code, "peer_connected");
    EXPECT_EQ(diags[0].message, "peer connection established");
    ASSERT_EQ(rig.seen_of<AgentMessage::RemoteDesktopDisplays>().size(), 1u);
    EXPECT_EQ(lines_with(mark, "peer connection closed, exiting encode loop").size(), 1u);
    EXPECT_FALSE(lines_with(mark, "state=Connected").empty());
    EXPECT_EQ(lines_with(mark, "starting WebRTC encode loop").size(), 1u);
}

// webrtcbin holds one STUN server: of the listed ones it gets the first that answers, so a blocked first host does
// not cost the session its server-reflexive candidate. The answering server maps to a documentation address.
TEST(WebRtcPeer, ServerReflexiveCandidateComesFromTheFirstStunServerThatAnswers) {
    Rig rig;
    testing_rd::FakeStunServer blocked(false);
    // The address and port are those the server reports back as the client's mapped address.
    // Neither is used on this machine, so finding them in a candidate proves the candidate came
    // from this server's reply.
    testing_rd::FakeStunServer answering(true, "192.0.2.7", 40000);
    OfferingPeer peer(kH264Offer);
    const std::vector<IceServer> servers = {IceServer{{blocked.url()}, std::nullopt, std::nullopt},
                                            IceServer{{answering.url()}, std::nullopt, std::nullopt}};
    // Taken before the session is created, because the STUN server is chosen, and the choice
    // logged, during creation.
    LogMark mark = log_mark();
    auto creating = start(*rig.rt, create_webrtc_session(peer.make_offer(), h264(320, 180), servers, "d", "s", rig.tx));
    auto created = creating.get();
    ASSERT_TRUE(created.ok()) << created.error().chain_text();
    std::vector<std::string> candidates;
    const bool reflexive = wait_for([&] {
        // Each message can be received once only, so candidates pile up across polls and the whole
        // list is searched each time. The list also serves the failure text below.
        while (auto m = rig.rx.try_receive())
            if (auto* ice = std::get_if<Ice>(&m->kind)) candidates.push_back(ice->candidate);
        // Address, port and type are matched as one run of text, in the order of a candidate line,
        // so a host candidate with the same port cannot pass for the reflexive one.
        for (const auto& c : candidates)
            if (c.find("192.0.2.7 40000 typ srflx") != std::string::npos) return true;
        return false;
    });
    std::string all;
    for (const auto& c : candidates) all += c + "\n";
    EXPECT_TRUE(reflexive) << "no server-reflexive candidate; candidates:\n" << all;
    EXPECT_GE(answering.requests(), 2u) << "the chosen server is asked once by the choice and again by the gathering";
    EXPECT_EQ(lines_with(mark, "using the first STUN server that answered").size(), 1u);
    // The port tells the two loopback servers apart: this shows that the one chosen is the second,
    // not merely that some server was.
    EXPECT_EQ(lines_with(mark, "server=\"stun://127.0.0.1:" + std::to_string(answering.port()) + "\"").size(), 1u);
}

TEST(WebRtcPeer, OfferWithoutTheCodecAndOtherRefusalsSendNothing) {
    Rig rig;
    OfferingPeer vp8("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    auto creating = start(*rig.rt, create_webrtc_session(vp8.make_offer(), h264(640, 360), {}, "d", "s", rig.tx));
    auto created = creating.get();
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().chain_text(),
              "setting remote description: the offer has no video/H264 payload the track can send");

    auto garbage = start(*rig.rt, create_webrtc_session("hello", h264(640, 360), {}, "d", "s", rig.tx));
    auto refused = garbage.get();
    ASSERT_FALSE(refused.ok());
    // Only the prefix is compared, as the rest of the text comes from the parser's own error.
    EXPECT_EQ(refused.error().chain_text().rfind("parsing SDP offer: ", 0), 0u) << refused.error().chain_text();

    // A TURN server with a user name but no credential: creation must fail over it even though the
    // offer itself is good.
    IceServer turn{{"turn:127.0.0.1:3478"}, std::string("user"), std::nullopt};
    OfferingPeer peer(kH264Offer);
    auto no_cred = start(*rig.rt, create_webrtc_session(peer.make_offer(), h264(640, 360), {turn}, "d", "s", rig.tx));
    auto r = no_cred.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), "creating peer connection");

    // A session made after them sends its candidates on the same queue: whatever the refused ones sent is ahead.
    OfferingPeer later(kH264Offer);
    auto marking =
        start(*rig.rt, create_webrtc_session(later.make_offer(), h264(640, 360), {}, "d", "marker", rig.tx));
    auto marker = marking.get();
    ASSERT_TRUE(marker.ok()) << marker.error().chain_text();
    // Everything on the queue is noted, other kinds of message too, so that a refused session
    // which sent something other than a candidate is caught as well.
    std::vector<std::string> sessions;
    ASSERT_TRUE(wait_for([&] {
        while (auto m = rig.rx.try_receive()) {
            auto* ice = std::get_if<Ice>(&m->kind);
            sessions.push_back(ice ? ice->session_id : "(not a candidate)");
        }
        return std::find(sessions.begin(), sessions.end(), "marker") != sessions.end();
    })) << "the later session sent no candidate";
    std::string all;
    for (const auto& id : sessions) all += id + " ";
    // All entries must be the marker's. If a refused session had sent one candidate, the list
    // would read "s marker", and 1 against 2 would fail.
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), "marker"), static_cast<std::ptrdiff_t>(sessions.size()))
        << "a refused offer sends nothing; sent for: " << all;
}

TEST(WebRtcPeer, RemoteCandidateChecks) {
    Rig rig;
    OfferingPeer peer(kH264Offer);
    auto creating = start(*rig.rt, create_webrtc_session(peer.make_offer(), h264(640, 360), {}, "d", "s", rig.tx));
    auto created = creating.get();
    ASSERT_TRUE(created.ok()) << created.error().chain_text();
    auto& pc = *created->session.peer_connection;
    struct Case {
        std::string candidate;
        std::optional<std::string> mid;
        std::optional<uint32_t> index;
        bool ok;
    };
    // A complete host candidate; the failing lines further down each spoil one thing about it or
    // about where it is addressed.
    const std::string good = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
    // With a mid and no index, the mid must name a media line of the offer: "video0" does, "nope"
    // does not. Yet a bare "candidate:" passes even with an unknown mid, so the line is not looked
    // up when there is no candidate to add. Index 1 fails because the offer has one media line,
    // and 65536 lies beyond the 16-bit range. The prefix removed by substr(10) is the ten
    // characters of "candidate:".
    const Case cases[] = {
        {good, std::nullopt, 0, true},
        {good.substr(10), std::nullopt, 0, true},  // without its prefix
        {"", std::nullopt, std::nullopt, true},   // end of candidates
        {"candidate:", std::string("unknown"), std::nullopt, true},
        {good, std::string("video0"), std::nullopt, true},
        {good, std::string("nope"), std::nullopt, false},
        {good, std::nullopt, 1, false},
        {good, std::nullopt, 65536, false},
        {"candidate:1 1 UDP x 127.0.0.1 40000 typ host", std::nullopt, 0, false},
        {"candidate:1 1 UDP 1 127.0.0.1 40000 host", std::nullopt, 0, false},
        {"candidate:1 1 UDP 1 127.0.0.1 40000 typ host\r\na=evil", std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        auto adding = start(*rig.rt, add_remote_ice_candidate(pc, c.candidate, c.mid, c.index));
        Status s = adding.get();
        EXPECT_EQ(s.ok(), c.ok) << c.candidate << " mid " << c.mid.value_or("-") << " index "
                                << (c.index ? std::to_string(*c.index) : "-");
        // Whichever check refuses, the outermost context is the same, so callers can rely on that
        // one text.
        if (!s.ok()) {
            EXPECT_EQ(s.error().outermost(), "adding remote ICE candidate");
        }
    }
}

// Whether an H.264 access unit holds an IDR picture (NAL unit type 5).
bool holds_idr(const std::vector<uint8_t>& unit) {
    // Looks for the start code 00 00 01 and takes the low five bits of the byte behind it as the
    // type: 0x65 gives 5, 0x41 gives 1. A four-byte start code is found too, through its last
    // three bytes. Writing the bound as i + 3 < size keeps a unit shorter than four bytes from
    // wrapping the unsigned size.
    for (size_t i = 0; i + 3 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5) return true;
    return false;
}

// A viewer that lost its picture sends a PLI: the agent answers with a key frame at once instead of leaving it
// until the next one of the group, which x264 makes every 15 frames here.
TEST(WebRtcPeer, KeyFrameRequestOfTheViewerIsAnsweredBeforeTheNextScheduledOne) {
    Rig rig;
    OfferingPeer peer(kH264Offer);
    auto answered = rig.answer(peer);
    ASSERT_TRUE(answered);
    WebRtcSession session = *answered;
    LogMark mark = log_mark();
    auto looping = rig.stream(session);
    // A scheduled key frame arrives; the request follows it at once, so the next scheduled one is 15 frames away.
    size_t scheduled = 0;
    ASSERT_TRUE(wait_for([&] {
        rig.relay_candidates(peer);
        auto units = peer.units();
        // Searches from the newest unit down to index 3. The first three are left out, so the key
        // frame that opens the stream is not taken for a scheduled one; with three units or fewer
        // the body does not run. Taking the newest leaves the most of the group still to come.
        for (size_t i = units.size(); i-- > 3;)
            if (holds_idr(units[i])) {
                scheduled = i;
                return true;
            }
        return false;
    }));
    peer.request_key_frame();
    // Waits until index scheduled + 15 is present, the place of the next scheduled key frame.
    // Stopping earlier could end the search below before there is anything to tell apart.
    ASSERT_TRUE(wait_for([&] {
        rig.relay_candidates(peer);
        return peer.unit_count() > scheduled + 15;
    })) << "units received: " << peer.unit_count();
    auto units = peer.units();
    // Without an answer to the request the search stops at a distance of 15, and with no key frame
    // at all it runs to the end, at least 16 away. Both fail the check, so only an early key frame
    // passes.
    size_t next = scheduled + 1;
    while (next < units.size() && !holds_idr(units[next])) ++next;
    EXPECT_LT(next - scheduled, 15u) << "the first key frame after the request came with the group's schedule";
    // The distance alone could come from some other early key frame; the log line ties it to the
    // viewer's request.
    EXPECT_FALSE(lines_with(mark, "viewer asked for a key frame").empty());

    auto closing = start(*rig.rt, close_peer_connection(*session.peer_connection));
    closing.get();
    ASSERT_EQ(looping.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(looping.get().ok());
}

// What was encoded before the connection came up may never have reached the viewer: once it is up, a key frame is
// due, whether or not streaming has begun.
TEST(WebRtcPeer, ConnectionComingUpMakesAKeyFrameDue) {
    Rig rig;
    OfferingPeer peer(kH264Offer);
    const std::string offer = peer.make_offer();
    auto creating = start(*rig.rt, create_webrtc_session(offer, h264(320, 180), {}, "d", "s", rig.tx));
    auto created = creating.get();
    ASSERT_TRUE(created.ok()) << created.error().chain_text();
    WebRtcSession session = created->session;
    // No encode loop is started in this test, so nothing takes the flag back and the poll cannot
    // miss it. It must be down at first, or the later check would prove nothing.
    const auto& due = session.peer_connection->shared()->keyframe_wanted;
    EXPECT_FALSE(due->load());
    for (const auto& [index, c] : peer.candidates()) {
        auto adding = start(*rig.rt, add_remote_ice_candidate(*session.peer_connection, c, std::nullopt, index));
        (void)adding.get();
    }
    peer.take_answer(created->answer_sdp);
    EXPECT_TRUE(wait_for([&] {
        rig.relay_candidates(peer);
        return due->load();
    })) << "no key frame was made due when the connection came up";
    auto closing = start(*rig.rt, close_peer_connection(*session.peer_connection));
    closing.get();
}

// libnice notices a silent peer only through its keepalive checks, about 50 s after the peer went: the slowest test,
// but it waits rather than works, so it runs beside the others.
TEST(WebRtcPeer, VanishedPeerEndsTheLoop) {
    Rig rig;
    OfferingPeer peer(kH264Offer);
    auto answered = rig.answer(peer);
    ASSERT_TRUE(answered);
    WebRtcSession session = *answered;
    auto looping = rig.stream(session);
    // Some units must have arrived first, so that the peer is lost from a running stream and not
    // from a connection still being made.
    ASSERT_TRUE(wait_for([&] {
        rig.relay_candidates(peer);
        return peer.unit_count() >= 3;
    }));
    peer.vanish();
    // The limit is well above the roughly 50 s the keepalive checks need. The connection is not
    // closed from here: the loop has to end by itself, and with success, since a lost viewer is
    // not an error.
    ASSERT_EQ(looping.wait_for(120s), std::future_status::ready) << "the loop did not notice the lost peer";
    Status ended = looping.get();
    EXPECT_TRUE(ended.ok()) << ended.error().chain_text();
}

TEST(WebRtcEncodeThread, BitrateLimitScalesTheBaseSize) {
    struct Case {
        uint32_t limit;
        uint32_t base_w, base_h;
        codec::FrameSize want;
    };
    // Above 1200 kbit/s the size is kept, from 601 to 1200 it is scaled to 3/4, and up to 600 to
    // 1/2; the rows sit on both sides of each edge. Sides are rounded down to even numbers: 1106 x
    // 3/4 is 829.5 and gives 828. They do not go below 2: half of 3 is 1.5, which would round down
    // to 0.
    const Case cases[] = {
        {1201, 1920, 1080, {1920, 1080}}, {1200, 1920, 1080, {1440, 810}}, {601, 1920, 1080, {1440, 810}},
        {600, 1920, 1080, {960, 540}},    {200, 1920, 1080, {960, 540}},   {800, 1106, 720, {828, 540}},
        {100, 3, 3, {2, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adapted_size({c.base_w, c.base_h}, c.limit), c.want)
            << c.limit << " " << c.base_w << "x" << c.base_h;
}

// Runs the thread over a scripted back-end until the script is played; gives the packets sent.
size_t run_thread(WebrtcThreadInputs in, ScriptedBackend* backend) {
    // The queue is bounded, so something has to empty it while the encoder runs; that is the
    // consumer thread's job. The stop flag is shared with the back-end, which raises it once its
    // script is played and so ends the encoder. Setting it through `backend` has to happen before
    // the inputs are moved into the call.
    auto [tx, rx] = bounded_queue::make<encode::ffmpeg::EncodedPacket>(kPacketChannelCapacity);
    in.packets = std::move(tx);
    in.stop = std::make_shared<std::atomic<bool>>(false);
    backend->stop_when_done = in.stop;
    size_t got = 0;
    std::thread consumer([&rx, &got] {
        for (;;) {
            if (rx.try_receive()) {
                ++got;
            } else if (rx.ended()) {
                return;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    // The encoder runs on the calling thread and takes the inputs, the only sender among them. The
    // consumer returns when the queue has ended, so joining it any earlier would never come back.
    webrtc_encode_thread(std::move(in));
    consumer.join();
    return got;
}

TEST(WebRtcEncodeThread, FirstPassAppliesTheLimitAndADisplaySwitchReopensAtTheNewSize) {
    install_logging();
    auto b = std::make_unique<ScriptedBackend>();
    // Ownership moves into the inputs, so the script is set up through this plain pointer. It must
    // not be used after run_thread returns, because the back-end does not outlive the run.
    ScriptedBackend* backend = b.get();
    backend->list = {display(1, 1440, 900), display(2, 1280, 720)};
    // Reports a change only for display 2 while it is not yet current, so asking for it again
    // would not count as a second switch.
    backend->on_select = [backend](uint32_t id) -> Result<bool> { return id == 2 && backend->current != 2; };
    for (int i = 0; i < 3; ++i) backend->script.push_back(std::optional(solid_frame(1440, 900, 40 + i)));
    auto selection = std::make_shared<LatestValue<uint32_t>>();
    auto limit = std::make_shared<AdaptiveBitrateState>(4000);
    // The third request for a frame brings the display switch and the lower limit together, so
    // both are pending at the same time. The pictures of 1280 x 720 are appended at the fourth
    // request, behind the three of the first display.
    backend->on_next_frame = [&](int n) {
        if (n == 3) {
            selection->put(2);
            limit->set(800);
        }
        if (n == 4)
            for (int i = 0; i < 3; ++i) backend->script.push_back(std::optional(solid_frame(1280, 720, 90 + i)));
    };
    WebrtcThreadInputs in;
    in.session_id = "s";
    in.backend = std::move(b);
    in.display_selection = selection;
    in.bitrate = limit;
    in.capture_size = {1440, 900};
    in.target_size = {1920, 1080};
    // The target is larger than the capture, and the fitted size stays at the captured 1440 x 900:
    // the picture is not scaled up.
    in.encode_size = in.base_size = codec::fit_encode_dimensions(in.target_size, in.capture_size);
    in.fps = 60;
    LogMark mark = log_mark();
    size_t packets = run_thread(std::move(in), backend);
    EXPECT_GE(packets, 5u);
    // Opened at 1440 x 900 and 2000 kbit/s; the 4000 limit changes the bitrate only.
    auto bitrate_lines = lines_with(mark, "remote desktop encoder bitrate updated");
    // One line for 4000 and one for 800. The reopening in between must not log a further bitrate
    // update.
    ASSERT_EQ(bitrate_lines.size(), 2u);
    EXPECT_NE(bitrate_lines[0].find("max_bitrate_kbps=4000"), std::string::npos) << bitrate_lines[0];
    EXPECT_NE(bitrate_lines[1].find("max_bitrate_kbps=800"), std::string::npos) << bitrate_lines[1];
    // The switch reopens at the new display's size, which the 800 limit then scales to 0.75.
    auto switched = lines_with(mark, "switched WebRTC capture to new display");
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_NE(switched[0].find("width=1280 height=720"), std::string::npos) << switched[0];
    auto resized = lines_with(mark, "remote desktop encoder resolution updated");
    // A single line, because 4000 is above the 1200 edge and leaves the size alone. After the
    // switch, 1280 x 3/4 is 960 and 720 x 3/4 is 540; scaling from the old display's size would
    // give 1080 x 675 at 3/4 instead.
    ASSERT_EQ(resized.size(), 1u);
    EXPECT_NE(resized[0].find("width=960 height=540"), std::string::npos) << resized[0];
    EXPECT_TRUE(lines_with(mark, "encode failed").empty());
}

TEST(WebRtcEncodeThread, UnopenableEncoderEndsTheThreadAtOnce) {
    install_logging();
    // A registry in which neither lookup finds an encoder. The inputs hold only a pointer to it,
    // so it has to live until the run is over, as this local does.
    class NoEncoders final : public encode::ffmpeg::EncoderRegistry {
    public:
        const AVCodec* find_by_name(std::string_view) const override { return nullptr; }
        const AVCodec* find_by_id(int) const override { return nullptr; }
    } none;
    auto b = std::make_unique<ScriptedBackend>();
    ScriptedBackend* backend = b.get();
    backend->list = {display(1, 640, 360)};
    std::atomic<int> asked{0};  // the back-end itself is gone with the thread
    backend->on_next_frame = [&asked](int) { ++asked; };
    WebrtcThreadInputs in;
    in.backend = std::move(b);
    in.capture_size = in.encode_size = in.base_size = {640, 360};
    in.registry = &none;
    LogMark mark = log_mark();
    EXPECT_EQ(run_thread(std::move(in), backend), 0u);
    // No frame was asked for: the encoder is opened before the first capture, so a failure there
    // leaves the screen untouched.
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(lines_with(mark, "opening encoder").size(), 1u);
}

TEST(WebRtcSignalling, OfferCodecChoice) {
    // Complete at session level but without a media line, so it serves both as the start of the
    // full offers and, alone, as the offer that must be refused.
    const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    auto video = [](const std::string& pts, const std::string& attrs) {
        return "m=video 9 UDP/TLS/RTP/SAVPF " + pts + "\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n" + attrs;
    };
    // Two H.264 payloads in one offer: 102 comes first with packetization-mode 0, 125 follows with
    // mode 1. Picking the first H.264 entry would give 102, so the order matters to the test.
    const std::string chrome_like = video(
        "96 102 125",
        "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
        "a=rtpmap:125 H264/90000\r\na=rtcp-fb:125 goog-remb\r\n"
        "a=fmtp:125 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n");
    auto picked = parse_offer(head + chrome_like, VideoCodec::H264Software);
    ASSERT_TRUE(picked.ok()) << picked.error().chain_text();
    EXPECT_EQ(picked->codec.payload_type, 125);  // the packetization-mode 1 payload
    EXPECT_EQ(picked->codec.profile_level_id, std::optional<std::string>("42001f"));
    // Only the feedback of the chosen payload is taken; the nack lines of 102 must not show up
    // here.
    EXPECT_EQ(picked->codec.rtcp_fb, std::vector<std::string>{"goog-remb"});
    EXPECT_EQ(picked->mids, (std::vector<std::optional<std::string>>{std::string("0")}));

    auto vp8_only = parse_offer(head + video("96", "a=rtpmap:96 VP8/90000\r\n"), VideoCodec::H264Software);
    ASSERT_FALSE(vp8_only.ok());
    EXPECT_EQ(vp8_only.error().outermost(), "setting remote description");
    auto no_media = parse_offer(head, VideoCodec::H264Software);
    ASSERT_FALSE(no_media.ok());
    EXPECT_EQ(no_media.error().chain_text(), "parsing SDP offer: no media line");

    // The mid alone finds the line: "b" is the second entry, so the index is 1. With neither mid
    // nor index the first line is used. An index of 70000 is refused for its range, with a text of
    // its own, before the number of lines comes into it.
    EXPECT_EQ(resolve_m_line({std::string("a"), std::string("b")}, std::string("b"), std::nullopt).value(), 1u);
    EXPECT_EQ(resolve_m_line({std::string("a")}, std::nullopt, std::nullopt).value(), 0u);
    EXPECT_EQ(resolve_m_line({std::string("a")}, std::nullopt, 70000).error().chain_text(),
              "sdp_m_line_index 70000 is above 65535");
}

TEST(WebRtcSignalling, FallbackStunHostFollowsTheSetting) {
    // An unset variable gives the built-in host, an address is taken as it stands, and "none"
    // switches the fallback off; Rig relies on that last one.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::string(kDefaultStunHost)}, {"127.0.0.1", "127.0.0.1"}, {"none", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [setting, host] : cases) {
        const tarq::testing::ScopedSettings stun("TARQ_WEBRTC_STUN_HOST", setting);
        EXPECT_EQ(fallback_stun_host(), host) << setting.value_or("(unset)");
    }
}

}  // namespace
}  // namespace tarq::webrtc
