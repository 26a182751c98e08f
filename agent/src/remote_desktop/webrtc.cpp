#include "remote_desktop/webrtc.hpp"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/runtime.hpp"
#include "config/webrtc_settings.hpp"
#include "logging/logging.hpp"
#include "remote_desktop/wcstream.hpp"
#include "remote_desktop/webrtc_peer.hpp"
#include "remote_desktop/webrtc_pipeline.hpp"
#include "remote_desktop/webrtc_stun.hpp"

namespace tarq::webrtc {
namespace {

// The time each step of the set-up took, for the log: "gstreamer:12,pipeline:40,...".
class SetupClock {
public:
    void step(std::string_view name) {
        auto now = std::chrono::steady_clock::now();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
        text_ += fmt::format("{}{}:{}", text_.empty() ? "" : ",", name, ms);
        last_ = now;
    }
    const std::string& text() const { return text_; }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::string text_;
};

constexpr std::string_view kStreamId = "tarq-remote-desktop";
constexpr std::string_view kTrackId = "video";

struct GstStructureFree {
    void operator()(GstStructure* s) const {
        if (s != nullptr) gst_structure_free(s);
    }
};
using Reply = std::unique_ptr<GstStructure, GstStructureFree>;
using ReplyResult = Result<Reply>;

// A promise whose reply (copied) or error goes to `done`. The promise owns `done`: freed unanswered, it drops it.
GstPromise* promise_to(LoopCompletion<ReplyResult> done) {
    auto* fn = new LoopCompletion<ReplyResult>(std::move(done));
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& cb = *static_cast<LoopCompletion<ReplyResult>*>(data);
            if (!cb) return;  // answered already
            GstPromiseResult r = gst_promise_wait(promise);
            if (r != GST_PROMISE_RESULT_REPLIED) {
                std::move(cb)(Error("the operation was interrupted"));
                return;
            }
            const GstStructure* reply = gst_promise_get_reply(promise);
            GError* error = nullptr;
            if (reply != nullptr && gst_structure_has_field(reply, "error")) {
                gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
                std::string text = error != nullptr ? error->message : "unknown error";
                g_clear_error(&error);
                std::move(cb)(Error(text));
                return;
            }
            std::move(cb)(Reply(reply != nullptr ? gst_structure_copy(reply) : nullptr));
        },
        fn, [](gpointer data) { delete static_cast<LoopCompletion<ReplyResult>*>(data); });
}

// Emits `signal` on `webrtcbin` with `args` and a promise for its reply. webrtcbin keeps a reference of its own for
// as long as the operation is queued; ours goes at once, so a promise webrtcbin frees unanswered drops `done`.
template <class... Args>
void emit_with_promise(GstElement* webrtcbin, const char* signal, LoopCompletion<ReplyResult> done,
                       Args... args) {
    GstPromise* promise = promise_to(std::move(done));
    if (config::webrtc_dropped_promise() == signal) {
        // The test setting: the promise is freed unanswered and the operation never runs.
        gst_promise_unref(promise);
        return;
    }
    g_signal_emit_by_name(webrtcbin, signal, args..., promise);
    gst_promise_unref(promise);
}

// An operation of webrtcbin answered through a promise: its reply, or why there is none.
boost::asio::awaitable<Result<Reply>> promised(std::function<void(LoopCompletion<ReplyResult>)> start) {
    auto waiting = on_loop<ReplyResult>(std::move(start));
    Result<ReplyResult> replied = co_await std::move(waiting);
    if (!replied.ok()) co_return std::move(replied).error();
    co_return std::move(*replied);
}

std::vector<std::string> secrets_of(const std::vector<IceServer>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers) {
        if (s.username && !s.username->empty()) out.push_back(*s.username);
        if (s.credential && !s.credential->empty()) {
            out.push_back(*s.credential);
            out.push_back(percent_encode(*s.credential));
        }
    }
    return out;
}

// --- The session's set-up, step by step -----------------------------------------------------------------------

// GStreamer's first start reads its plugin registry: a blocking wait, kept off this thread.
boost::asio::awaitable<void> start_gstreamer() {
    auto starting = runtime::spawn_blocking([] { (void)glib_loop(); });
    co_await std::move(starting);
}

// The ICE servers the connection uses: those of the request (or the fallback STUN server), as webrtcbin takes them.
struct IceChoice {
    std::vector<IceServer> servers;
    WebrtcbinIceServers webrtcbin;
};

// The request's servers, else the fallback STUN server; a TURN server needs its credentials. Of several STUN servers
// the first that answers is used.
boost::asio::awaitable<Result<IceChoice>> choose_ice_servers(std::vector<IceServer> ice_servers) {
    IceChoice choice;
    if (!ice_servers.empty()) {
        choice.servers = default_ice_servers(ice_servers, kDefaultStunHost);
    } else if (auto host = fallback_stun_host()) {
        choice.servers = default_ice_servers({}, *host);
    }
    for (const auto& s : choice.servers) {
        for (const auto& url : s.urls) {
            if ((url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) &&
                (s.username.value_or("").empty() || s.credential.value_or("").empty()))
                co_return Error("TURN server without username or credential").context("creating peer connection");
        }
    }
    auto ice = to_webrtcbin_ice_servers(choice.servers);
    if (!ice.ok()) co_return std::move(ice).error().context("creating peer connection");
    choice.webrtcbin = std::move(*ice);
    auto& listed = choice.webrtcbin.stun_listed;
    if (listed.size() > 1) {
        auto picking = first_answering_stun(listed);
        std::optional<size_t> picked = co_await std::move(picking);
        if (picked) {
            choice.webrtcbin.stun = listed[*picked];
            TARQ_INFO(kLogTarget, "using the first STUN server that answered", {"server", *choice.webrtcbin.stun},
                       {"listed", static_cast<uint64_t>(listed.size())});
        } else {
            TARQ_WARN(kLogTarget, "no listed STUN server answered; keeping the first", {"server", *choice.webrtcbin.stun},
                      {"listed", static_cast<uint64_t>(listed.size())});
        }
    }
    co_return choice;
}

// The pipeline, built and started on the loop thread.
boost::asio::awaitable<Result<BuiltPipeline>> build_on_loop(std::shared_ptr<PeerShared> shared, ParsedOffer offer,
                                                            VideoCodec codec, IceChoice ice) {
    using BuiltResult = std::shared_ptr<Result<BuiltPipeline>>;
    auto building = on_loop<BuiltResult>(
        [shared, parsed = std::move(offer), codec, servers_ice = ice.webrtcbin, secrets = secrets_of(ice.servers)](
            LoopCompletion<BuiltResult> done) {
            std::move(done)(
                std::make_shared<Result<BuiltPipeline>>(build_pipeline(shared, parsed, codec, servers_ice, secrets)));
        });
    Result<BuiltResult> building_done = co_await std::move(building);
    if (!building_done.ok()) co_return std::move(building_done).error().context("creating peer connection");
    co_return std::move(**building_done);
}

// The offer as the remote description; from then on remote candidates may be added.
boost::asio::awaitable<Status> set_remote_description(PeerConnection& pc, std::string offer_sdp) {
    GstElement* webrtcbin = pc.webrtcbin;
    auto setting = promised([webrtcbin, text = std::move(offer_sdp)](LoopCompletion<ReplyResult> done) {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(text.c_str(), &sdp);
        GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        emit_with_promise(webrtcbin, "set-remote-description", std::move(done), desc);
        gst_webrtc_session_description_free(desc);
    });
    Result<Reply> set = co_await std::move(setting);
    if (!set.ok()) co_return std::move(set).error().context("setting remote description");
    pc.remote_description_set.store(true, std::memory_order_release);
    co_return Ok{};
}

// webrtcbin's answer to the offer; the caller owns it.
boost::asio::awaitable<Result<GstWebRTCSessionDescription*>> create_answer(GstElement* webrtcbin) {
    auto creating = promised([webrtcbin](LoopCompletion<ReplyResult> done) {
        emit_with_promise(webrtcbin, "create-answer", std::move(done), static_cast<GstStructure*>(nullptr));
    });
    Result<Reply> created = co_await std::move(creating);
    if (!created.ok()) co_return std::move(created).error().context("creating answer");
    GstWebRTCSessionDescription* answer = nullptr;
    const GstStructure* reply = created->get();
    if (reply == nullptr ||
        !gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) || answer == nullptr)
        co_return Error("webrtcbin gave no answer").context("creating answer");
    co_return answer;
}

// The answer, with our stream and track ids, as the local description; takes the answer over.
boost::asio::awaitable<Status> set_local_description(GstElement* webrtcbin, GstWebRTCSessionDescription* answer) {
    auto setting = promised([webrtcbin, answer](LoopCompletion<ReplyResult> done) {
        // The stack names the stream and track by its own ids; a viewer taking the event's stream needs ours.
        gchar* text = gst_sdp_message_as_text(answer->sdp);
        const std::string edited = answer_with_stream_identity(text != nullptr ? text : "", kStreamId, kTrackId);
        g_free(text);
        GstSDPMessage* sdp = nullptr;
        if (gst_sdp_message_new_from_text(edited.c_str(), &sdp) != GST_SDP_OK) {
            if (sdp != nullptr) gst_sdp_message_free(sdp);
            gst_webrtc_session_description_free(answer);
            std::move(done)(Error("the answer with its stream identity does not parse"));
            return;
        }
        gst_sdp_message_free(answer->sdp);
        answer->sdp = sdp;
        emit_with_promise(webrtcbin, "set-local-description", std::move(done), answer);
        gst_webrtc_session_description_free(answer);
    });
    Result<Reply> set = co_await std::move(setting);
    if (!set.ok()) co_return std::move(set).error().context("setting local description");
    co_return Ok{};
}

// The local description's text: the answer the server passes on.
boost::asio::awaitable<Result<std::string>> read_local_description(GstElement* webrtcbin) {
    auto reading = on_loop<std::optional<std::string>>([webrtcbin](LoopCompletion<std::optional<std::string>> done) {
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtcbin, "local-description", &local, nullptr);
        if (local == nullptr) {
            std::move(done)(std::nullopt);
            return;
        }
        gchar* text = gst_sdp_message_as_text(local->sdp);
        std::string out = text;
        g_free(text);
        gst_webrtc_session_description_free(local);
        std::move(done)(std::move(out));
    });
    Result<std::optional<std::string>> answer_sdp = co_await std::move(reading);
    if (!answer_sdp.ok()) co_return std::move(answer_sdp).error().context("reading local description");
    if (!*answer_sdp) co_return Error("no local description after set_local_description");
    co_return std::move(**answer_sdp);
}

// The session the encode loop streams into, at the negotiated size, rate and codec.
CreatedSession created_session(BuiltPipeline built, const NegotiatedCodec& codec, std::string answer_sdp) {
    CreatedSession out;
    out.session.peer_connection = std::move(built.pc);
    out.session.video_track = std::move(built.track);
    out.session.bitrate = std::make_shared<AdaptiveBitrateState>(
        initial_bitrate_kbps(codec.codec, codec.target_width, codec.target_height));
    out.session.width = codec.target_width;
    out.session.height = codec.target_height;
    out.session.fps = wcstream::effective_fps(codec.target_fps);
    out.session.codec = codec.codec;
    out.answer_sdp = std::move(answer_sdp);
    return out;
}

}  // namespace

std::optional<std::string> fallback_stun_host() { return config::webrtc_stun_host(kDefaultStunHost); }

boost::asio::awaitable<Result<CreatedSession>> create_webrtc_session(std::string offer_sdp, NegotiatedCodec codec,
                                                                     std::vector<IceServer> ice_servers,
                                                                     std::string device_id, std::string session_id,
                                                                     bounded_queue::Sender<AgentMessage> outbound) {
    SetupClock clock;
    auto starting = start_gstreamer();
    co_await std::move(starting);
    clock.step("gstreamer");
    auto offer = parse_offer(offer_sdp, codec.codec);
    if (!offer.ok()) co_return std::move(offer).error();
    auto choosing = choose_ice_servers(std::move(ice_servers));
    Result<IceChoice> ice = co_await std::move(choosing);
    if (!ice.ok()) co_return std::move(ice).error();
    clock.step("stun_choice");

    auto executor = co_await boost::asio::this_coro::executor;
    auto shared = std::make_shared<PeerShared>(boost::asio::make_strand(executor));
    shared->device_id = std::move(device_id);
    shared->session_id = std::move(session_id);
    shared->outbound = std::move(outbound);
    auto building = build_on_loop(shared, *offer, codec.codec, std::move(*ice));
    Result<BuiltPipeline> built = co_await std::move(building);
    if (!built.ok()) co_return std::move(built).error();
    GstElement* webrtcbin = built->pc->webrtcbin;
    clock.step("pipeline");

    auto setting_remote = set_remote_description(*built->pc, offer_sdp);
    Status remote = co_await std::move(setting_remote);
    if (!remote.ok()) co_return std::move(remote).error();
    clock.step("remote_description");
    auto answering = create_answer(webrtcbin);
    Result<GstWebRTCSessionDescription*> answer = co_await std::move(answering);
    if (!answer.ok()) co_return std::move(answer).error();
    clock.step("answer");
    auto setting_local = set_local_description(webrtcbin, *answer);
    Status local = co_await std::move(setting_local);
    if (!local.ok()) co_return std::move(local).error();
    clock.step("local_description");
    auto reading = read_local_description(webrtcbin);
    Result<std::string> answer_sdp = co_await std::move(reading);
    if (!answer_sdp.ok()) co_return std::move(answer_sdp).error();

    TARQ_DEBUG(kLogTarget, "WebRTC set-up timings", {"session_id", shared->session_id},
               {"steps_ms", logging::display(clock.text())});
    TARQ_DEBUG(kLogTarget, "answered WebRTC offer", {"session_id", shared->session_id},
               {"payload_type", static_cast<uint32_t>(offer->codec.payload_type)},
               {"profile_level_id", offer->codec.profile_level_id.value_or("")}, {"stream_id", kStreamId},
               {"track_id", kTrackId});
    co_return created_session(std::move(*built), codec, std::move(*answer_sdp));
}

boost::asio::awaitable<Status> add_remote_ice_candidate(PeerConnection& peer_connection, std::string candidate,
                                                        std::optional<std::string> sdp_mid,
                                                        std::optional<uint32_t> sdp_m_line_index) {
    if (!peer_connection.remote_description_set.load(std::memory_order_acquire))
        co_return Error("no remote description is set").context("adding remote ICE candidate");
    auto text = check_candidate_text(candidate);
    if (!text.ok()) co_return std::move(text).error().context("adding remote ICE candidate");
    if (text->empty()) co_return Ok{};  // the end of the peer's candidates: nothing to add
    auto line = resolve_m_line(peer_connection.mids(), std::move(sdp_mid), sdp_m_line_index);
    if (!line.ok()) co_return std::move(line).error().context("adding remote ICE candidate");
    PeerConnection* pc = &peer_connection;
    auto adding = on_loop<bool>([pc, index = *line, t = *text](LoopCompletion<bool> done) {
        if (pc->webrtcbin == nullptr) {
            std::move(done)(false);
            return;
        }
        g_signal_emit_by_name(pc->webrtcbin, "add-ice-candidate", index, t.c_str());
        std::move(done)(true);
    });
    Result<bool> added = co_await std::move(adding);
    if (!added.ok()) co_return std::move(added).error().context("adding remote ICE candidate");
    if (!*added) co_return Error("the peer connection is closed").context("adding remote ICE candidate");
    co_return Ok{};
}

}  // namespace tarq::webrtc
