#include "remote_desktop/webrtc.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "common/runtime.hpp"
#include "config/webrtc_settings.hpp"
#include "logging/logging.hpp"
#include "remote_desktop/wcstream.hpp"
#include "remote_desktop/webrtc_peer.hpp"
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

// What the waiter of a loop operation gets when GStreamer let its completion go unfired (a promise freed unanswered,
// a pipeline taken down in mid-negotiation).
constexpr std::string_view kDroppedCompletion = "GStreamer dropped the operation without completing it";

// Runs `start` on the GLib loop thread; it calls `done` once (from any thread) and the caller resumes on its own
// executor with the value. GStreamer may instead drop `done` unfired: the caller then resumes with an error.
template <class T>
boost::asio::awaitable<Result<T>> on_loop(std::function<void(std::function<void(T)>)> start) {
    std::optional<T> slot;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&slot, &start](auto handler) {
            // Holds the caller's io_context until the loop thread has posted and let go of its executor; the last
            // copy of `done` to go resumes the caller whether or not it was called.
            auto completion = std::make_shared<runtime::detail::HeldCompletion<decltype(handler)>>(std::move(handler));
            std::function<void(T)> done = [&slot, completion](T value) {
                slot.emplace(std::move(value));
                completion->fire();
            };
            glib_loop().invoke(
                [start = std::move(start), done = std::move(done)]() mutable { start(std::move(done)); });
        },
        boost::asio::use_awaitable);
    if (!slot) co_return Error(std::string(kDroppedCompletion));
    co_return std::move(*slot);
}

struct GstStructureFree {
    void operator()(GstStructure* s) const {
        if (s != nullptr) gst_structure_free(s);
    }
};
using Reply = std::unique_ptr<GstStructure, GstStructureFree>;
using ReplyResult = std::shared_ptr<Result<Reply>>;  // std::function needs a copyable argument

// A promise whose reply (copied) or error goes to `done`. The promise owns `done`: freed unanswered, it drops it.
GstPromise* promise_to(std::function<void(ReplyResult)> done) {
    auto* fn = new std::function<void(ReplyResult)>(std::move(done));
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& cb = *static_cast<std::function<void(ReplyResult)>*>(data);
            GstPromiseResult r = gst_promise_wait(promise);
            if (r != GST_PROMISE_RESULT_REPLIED) {
                cb(std::make_shared<Result<Reply>>(Error("the operation was interrupted")));
                return;
            }
            const GstStructure* reply = gst_promise_get_reply(promise);
            GError* error = nullptr;
            if (reply != nullptr && gst_structure_has_field(reply, "error")) {
                gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
                std::string text = error != nullptr ? error->message : "unknown error";
                g_clear_error(&error);
                cb(std::make_shared<Result<Reply>>(Error(text)));
                return;
            }
            cb(std::make_shared<Result<Reply>>(Reply(reply != nullptr ? gst_structure_copy(reply) : nullptr)));
        },
        fn, [](gpointer data) { delete static_cast<std::function<void(ReplyResult)>*>(data); });
}

// Emits `signal` on `webrtcbin` with `args` and a promise for its reply. webrtcbin keeps a reference of its own for
// as long as the operation is queued; ours goes at once, so a promise webrtcbin frees unanswered drops `done`.
template <class... Args>
void emit_with_promise(GstElement* webrtcbin, const char* signal, std::function<void(ReplyResult)> done,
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
boost::asio::awaitable<Result<Reply>> promised(std::function<void(std::function<void(ReplyResult)>)> start) {
    auto waiting = on_loop<ReplyResult>(std::move(start));
    Result<ReplyResult> replied = co_await std::move(waiting);
    if (!replied.ok()) co_return std::move(replied).error();
    co_return std::move(**replied);
}

PeerState from_gst(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
    }
    return PeerState::Unspecified;
}

// The user data of every signal handler: a weak share, so a callback racing the teardown finds the session gone.
using WeakShared = std::weak_ptr<PeerShared>;
void free_weak(gpointer data, GClosure*) { delete static_cast<WeakShared*>(data); }

// Runs on the session's strand for each state webrtcbin reports (and for the "Closed" of a local close).
void deliver_state(const std::shared_ptr<PeerShared>& shared, PeerState state) {
    // What was encoded before the connection came up may not all reach the viewer: a key frame is due now.
    if (state == PeerState::Connected) shared->keyframe_wanted->store(true, std::memory_order_release);
    boost::asio::post(shared->strand, [shared, state] {
        std::function<void(PeerState)> handler;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->last_state == state) return;  // webrtcbin notifies a property set to its own value too
            shared->last_state = state;
            handler = shared->on_state;
        }
        if (handler) handler(state);
    });
}

void on_connection_state(GObject* webrtcbin, GParamSpec*, gpointer data) {
    auto shared = static_cast<WeakShared*>(data)->lock();
    if (!shared) return;
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtcbin, "connection-state", &s, nullptr);
    deliver_state(shared, from_gst(s));
}

void on_ice_candidate(GstElement*, guint /*mline*/, gchar* candidate, gpointer data) {
    auto shared = static_cast<WeakShared*>(data)->lock();
    if (!shared || candidate == nullptr) return;  // no text: gathering is complete, nothing is sent
    std::string text = candidate;
    if (text.rfind("a=", 0) == 0) text.erase(0, 2);
    if (text.rfind("candidate:", 0) != 0) text = "candidate:" + text;
    boost::asio::co_spawn(
        shared->strand,
        [shared, text = std::move(text)]() -> boost::asio::awaitable<void> {
            AgentMessage message{AgentMessage::RemoteDesktopIce{shared->device_id, shared->session_id, text,
                                                                std::string{}, 0u, Envelope{}}};
            auto sending = shared->outbound.send(std::move(message));
            (void)co_await std::move(sending);  // a closed queue loses the candidate, unlogged
        },
        boost::asio::detached);
}

// A key-unit request travelling upstream to the track's source: the RTP session turns the viewer's PLI or FIR into
// one. The probe runs on a streaming thread and only raises the flag the encode thread reads.
constexpr std::string_view kForceKeyUnit = "GstForceKeyUnit";
using KeyframeFlag = std::shared_ptr<std::atomic<bool>>;

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
    const GstStructure* s = gst_event_get_structure(event);
    if (s == nullptr || std::string_view(gst_structure_get_name(s)) != kForceKeyUnit) return GST_PAD_PROBE_OK;
    static_cast<KeyframeFlag*>(data)->get()->store(true, std::memory_order_release);
    TARQ_DEBUG(kLogTarget, "viewer asked for a key frame");
    return GST_PAD_PROBE_OK;
}

// Errors and warnings of the pipeline's elements. An error stops the stream for good, so it counts as "Failed".
gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    auto shared = static_cast<WeakShared*>(data)->lock();
    if (!shared) return G_SOURCE_REMOVE;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY && GST_MESSAGE_SRC(message) != nullptr) {
        // webrtcbin builds its send branch (rtpbin's session, DTLS, nicesink) after the pipeline went PLAYING, and
        // the pipeline distributes a latency only when it starts or when asked: asked here, as an application must.
        GstObject* top = GST_OBJECT(gst_object_ref(GST_MESSAGE_SRC(message)));
        while (GstObject* parent = gst_object_get_parent(top)) {
            gst_object_unref(top);
            top = parent;
        }
        if (!GST_IS_BIN(top) || !gst_bin_recalculate_latency(GST_BIN(top)))
            TARQ_DEBUG(kLogTarget, "WebRTC pipeline latency not recalculated", {"session_id", shared->session_id},
                       {"element", GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : ""});
        gst_object_unref(top);
        return G_SOURCE_CONTINUE;
    }
    const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (error || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError* e = nullptr;
        gchar* debug = nullptr;
        if (error) {
            gst_message_parse_error(message, &e, &debug);
        } else {
            gst_message_parse_warning(message, &e, &debug);
        }
        const auto& scrubber = SecretScrubber::instance();
        std::string text = scrubber.scrub(e != nullptr ? e->message : "");
        std::string detail = scrubber.scrub(debug != nullptr ? debug : "");
        const char* source = GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : "";
        if (error) {
            TARQ_WARN(kLogTarget, "WebRTC pipeline error", {"session_id", shared->session_id}, {"element", source},
                      {"error", text}, {"detail", detail});
        } else {
            TARQ_DEBUG(kLogTarget, "WebRTC pipeline warning", {"session_id", shared->session_id}, {"element", source},
                       {"error", text}, {"detail", detail});
        }
        g_clear_error(&e);
        g_free(debug);
        if (error) deliver_state(shared, PeerState::Failed);
    }
    return G_SOURCE_CONTINUE;
}

std::string structure_text(const GstStructure* s, const char* field) {
    const gchar* v = s != nullptr ? gst_structure_get_string(s, field) : nullptr;
    return v != nullptr ? v : "";
}

struct PayloaderChoice {
    const char* factory;
    const char* caps;  // what the appsrc announces
};

PayloaderChoice payloader_for(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264Software:
        case VideoCodec::H264Hardware:
            return {"rtph264pay", "video/x-h264,stream-format=byte-stream,alignment=au"};
        case VideoCodec::H265Hardware:
            return {"rtph265pay", "video/x-h265,stream-format=byte-stream,alignment=au"};
        case VideoCodec::Vp9: return {"rtpvp9pay", "video/x-vp9"};
        case VideoCodec::Av1: return {"rtpav1pay", "video/x-av1,stream-format=obu-stream,alignment=tu"};
    }
    return {"rtph264pay", "video/x-h264,stream-format=byte-stream,alignment=au"};
}

std::string encoding_name_of(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264Software:
        case VideoCodec::H264Hardware: return "H264";
        case VideoCodec::H265Hardware: return "H265";
        case VideoCodec::Vp9: return "VP9";
        case VideoCodec::Av1: return "AV1";
    }
    return "H264";
}

// The RTP caps of the answer's one codec: the offer's payload type and format parameters, our feedback list as far
// as the offer has it.
// The SSRC is in them so the answer announces it before the first packet: a receiver that maps streams by their
// signalled SSRC finds ours.
GstCaps* answer_caps(const OfferedCodec& c, uint32_t ssrc) {
    GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                        G_TYPE_STRING, c.encoding_name.c_str(), "clock-rate", G_TYPE_INT, 90000,
                                        "payload", G_TYPE_INT, static_cast<int>(c.payload_type), "ssrc", G_TYPE_UINT,
                                        ssrc, nullptr);
    if (c.profile_level_id) gst_structure_set(s, "profile-level-id", G_TYPE_STRING, c.profile_level_id->c_str(), nullptr);
    if (c.packetization_mode)
        gst_structure_set(s, "packetization-mode", G_TYPE_STRING, c.packetization_mode->c_str(), nullptr);
    if (c.level_asymmetry_allowed)
        gst_structure_set(s, "level-asymmetry-allowed", G_TYPE_STRING, c.level_asymmetry_allowed->c_str(), nullptr);
    for (const auto& fb : codec_capability(VideoCodec::H264Software).rtcp_feedback) {
        std::string wire = fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter;
        if (std::find(c.rtcp_fb.begin(), c.rtcp_fb.end(), wire) == c.rtcp_fb.end()) continue;
        std::string field = "rtcp-fb-" + fb.type + (fb.parameter.empty() ? "" : "-" + fb.parameter);
        gst_structure_set(s, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    GstCaps* caps = gst_caps_new_empty();
    gst_caps_append_structure(caps, s);
    return caps;
}

struct Built {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<VideoTrack> track;
};

// Builds the pipeline appsrc -> payloader -> capssetter -> webrtcbin on the loop thread and starts it.
Result<Built> build_pipeline(const std::shared_ptr<PeerShared>& shared, const ParsedOffer& offer, VideoCodec codec,
                             const WebrtcbinIceServers& ice, std::vector<std::string> secrets) {
    auto pc = std::make_shared<PeerConnection>(shared, offer.media_count, offer.mids);
    pc->secrets = std::make_unique<ScopedSecrets>(std::move(secrets));
    pc->pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    PayloaderChoice choice = payloader_for(codec);
    GstElement* pay = gst_element_factory_make(choice.factory, nullptr);
    GstElement* setter = gst_element_factory_make("capssetter", nullptr);
    pc->webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
    if (pc->pipeline == nullptr || src == nullptr || pay == nullptr || setter == nullptr || pc->webrtcbin == nullptr) {
        for (GstElement* e : {src, pay, setter, pc->webrtcbin})
            if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
        pc->webrtcbin = nullptr;
        std::string missing = src == nullptr ? "appsrc" : pay == nullptr ? choice.factory
                              : setter == nullptr ? "capssetter" : "webrtcbin";
        return Error(fmt::format("GStreamer element {} is not available", missing)).context("creating peer connection");
    }
    g_object_set(pc->webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // The RTCP sender reports time each packet by its capture (its running time) instead of its send time, which
    // needs the latency of a send branch that exists only once DTLS is up: packets before that warned each.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pc->webrtcbin), "rtpbin")) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(rtpbin), "rtcp-sync-send-time") != nullptr)
            g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
        gst_object_unref(rtpbin);
    }
    gst_bin_add_many(GST_BIN(pc->pipeline), src, pay, setter, pc->webrtcbin, nullptr);
    if (auto configured = configure_ice(pc->webrtcbin, ice); !configured.ok())
        return std::move(configured).error().context("creating peer connection");
    {
        // Keepalives as binding requests: a peer that stops answering fails the connection instead of being
        // kept for ever.
        GstWebRTCICE* ice_agent = nullptr;
        g_object_get(pc->webrtcbin, "ice-agent", &ice_agent, nullptr);
        GObject* nice = nullptr;
        if (ice_agent != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent), "agent") != nullptr)
            g_object_get(ice_agent, "agent", &nice, nullptr);
        if (nice != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "keepalive-conncheck") != nullptr)
            g_object_set(nice, "keepalive-conncheck", TRUE, nullptr);
        if (nice != nullptr) g_object_unref(nice);
        if (ice_agent != nullptr) gst_object_unref(ice_agent);
    }
    if (auto addresses = config::webrtc_ice_addresses(); !addresses.empty()) {
        GstWebRTCICE* agent = nullptr;
        g_object_get(pc->webrtcbin, "ice-agent", &agent, nullptr);
        if (agent == nullptr || g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(agent)) == 0) {
            if (agent != nullptr) gst_object_unref(agent);
            return Error("the ICE agent cannot be limited to chosen addresses").context("creating peer connection");
        }
        for (const auto& address : addresses) {
            gboolean added = FALSE;
            g_signal_emit_by_name(agent, "add-local-ip-address", address.c_str(), &added);
            if (!added) {
                gst_object_unref(agent);
                return Error(fmt::format("the ICE agent refused the local address {}", address))
                    .context("creating peer connection");
            }
        }
        gst_object_unref(agent);
    }

    GstCaps* src_caps = gst_caps_from_string(choice.caps);
    g_object_set(src, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    gst_caps_unref(src_caps);
    const uint32_t ssrc = g_random_int();
    g_object_set(pay, "pt", static_cast<guint>(offer.codec.payload_type), "ssrc", static_cast<guint>(ssrc), nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pay), "config-interval") != nullptr)
        g_object_set(pay, "config-interval", -1, nullptr);
    GstCaps* rtp_caps = answer_caps(offer.codec, ssrc);
    // The payloader writes the profile it finds in the stream; the answer keeps the one the browser offered.
    g_object_set(setter, "caps", rtp_caps, "join", TRUE, "replace", FALSE, nullptr);

    Built built{pc, nullptr};
    if (!gst_element_link_many(src, pay, setter, nullptr)) {
        gst_caps_unref(rtp_caps);
        return Error("linking the media elements").context("adding video track");
    }
    GstPad* sink = gst_element_request_pad_simple(pc->webrtcbin, "sink_%u");
    GstPad* out = gst_element_get_static_pad(setter, "src");
    GstPadLinkReturn linked = sink != nullptr && out != nullptr ? gst_pad_link(out, sink) : GST_PAD_LINK_REFUSED;
    if (out != nullptr) gst_object_unref(out);
    GstWebRTCRTPTransceiver* trans = nullptr;
    if (sink != nullptr) {
        g_object_get(sink, "transceiver", &trans, nullptr);
        gst_object_unref(sink);
    }
    if (linked != GST_PAD_LINK_OK || trans == nullptr) {
        gst_caps_unref(rtp_caps);
        if (trans != nullptr) gst_object_unref(trans);
        return Error("webrtcbin took no video sink").context("adding video track");
    }
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", rtp_caps,
                 nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(trans), "do-nack") != nullptr)
        g_object_set(trans, "do-nack", TRUE, nullptr);
    gst_object_unref(trans);
    gst_caps_unref(rtp_caps);

    // Handlers before any description is set: gathering starts with the local one.
    pc->handler_ids.push_back(g_signal_connect_data(pc->webrtcbin, "on-ice-candidate", G_CALLBACK(on_ice_candidate),
                                                    new WeakShared(shared), free_weak, GConnectFlags{}));
    pc->handler_ids.push_back(g_signal_connect_data(pc->webrtcbin, "notify::connection-state",
                                                    G_CALLBACK(on_connection_state), new WeakShared(shared), free_weak,
                                                    GConnectFlags{}));
    GstBus* bus = gst_element_get_bus(pc->pipeline);
    pc->bus_watch = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    g_source_set_callback(pc->bus_watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+on_bus_message)), new WeakShared(shared),
                          [](gpointer data) { delete static_cast<WeakShared*>(data); });
    g_source_attach(pc->bus_watch, glib_loop().context());
    if (GstPad* src_pad = gst_element_get_static_pad(src, "src")) {
        gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                          new KeyframeFlag(shared->keyframe_wanted),
                          [](gpointer data) { delete static_cast<KeyframeFlag*>(data); });
        gst_object_unref(src_pad);
    }
    built.track = std::make_shared<VideoTrack>(src);
    if (gst_element_set_state(pc->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return Error("the pipeline did not start").context("creating peer connection");
    return built;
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

}  // namespace

std::string_view peer_state_name(PeerState state) {
    switch (state) {
        case PeerState::Unspecified: return "Unspecified";
        case PeerState::New: return "New";
        case PeerState::Connecting: return "Connecting";
        case PeerState::Connected: return "Connected";
        case PeerState::Disconnected: return "Disconnected";
        case PeerState::Failed: return "Failed";
        case PeerState::Closed: return "Closed";
    }
    return "Unspecified";
}

std::optional<std::string> fallback_stun_host() { return config::webrtc_stun_host(kDefaultStunHost); }

Result<ParsedOffer> parse_offer(std::string_view sdp, VideoCodec codec) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    std::string text(sdp);
    GstSDPResult r = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                                  static_cast<guint>(text.size()), msg);
    // GStreamer's parser accepts almost any text; an offer also needs its version line and one media line.
    if (r != GST_SDP_OK || text.rfind("v=0", 0) != 0 || gst_sdp_message_medias_len(msg) == 0) {
        gst_sdp_message_free(msg);
        return Error(fmt::format("parsing SDP offer: {}", r != GST_SDP_OK        ? "not an SDP message"
                                                          : text.rfind("v=0", 0) != 0 ? "no version line"
                                                                                       : "no media line"));
    }
    ParsedOffer out;
    out.media_count = gst_sdp_message_medias_len(msg);
    const std::string wanted = encoding_name_of(codec);
    std::optional<OfferedCodec> best;
    int best_rank = 99;
    for (guint i = 0; i < out.media_count; ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(msg, i);
        const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
        out.mids.push_back(mid != nullptr ? std::optional<std::string>(mid) : std::nullopt);
        if (std::string_view(gst_sdp_media_get_media(media)) != "video" || best) continue;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            int pt = std::atoi(gst_sdp_media_get_format(media, f));
            if (pt < 0 || pt > 127) continue;
            GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
            if (caps == nullptr) continue;
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            std::string name = structure_text(s, "encoding-name");
            if (g_ascii_strcasecmp(name.c_str(), wanted.c_str()) != 0) {
                gst_caps_unref(caps);
                continue;
            }
            OfferedCodec c;
            c.payload_type = static_cast<uint8_t>(pt);
            c.encoding_name = wanted;
            c.m_line_index = i;
            // The format parameters as offered: GStreamer's caps rewrite some (profile-level-id becomes a
            // profile name), and the answer must carry the browser's own.
            std::vector<std::pair<std::string, std::string>> fmtp;
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                if (std::string_view(attr->key) != "fmtp" || attr->value == nullptr) continue;
                std::string v = attr->value;
                auto sp = v.find(' ');
                if (sp == std::string::npos || std::atoi(v.substr(0, sp).c_str()) != pt) continue;
                std::string_view rest = std::string_view(v).substr(sp + 1);
                while (!rest.empty()) {
                    size_t semi = rest.find(';');
                    std::string_view item = rest.substr(0, semi);
                    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
                    size_t eq = item.find('=');
                    if (eq != std::string_view::npos)
                        fmtp.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
                    if (semi == std::string_view::npos) break;
                    rest.remove_prefix(semi + 1);
                }
            }
            auto opt = [&](const char* field) -> std::optional<std::string> {
                for (const auto& [k, v] : fmtp)
                    if (g_ascii_strcasecmp(k.c_str(), field) == 0) return v;
                return std::nullopt;
            };
            c.profile_level_id = opt("profile-level-id");
            c.packetization_mode = opt("packetization-mode");
            c.level_asymmetry_allowed = opt("level-asymmetry-allowed");
            gst_caps_unref(caps);
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                if (std::string_view(attr->key) != "rtcp-fb" || attr->value == nullptr) continue;
                std::string v = attr->value;
                auto sp = v.find(' ');
                if (sp == std::string::npos || std::atoi(v.substr(0, sp).c_str()) != pt) continue;
                c.rtcp_fb.push_back(v.substr(sp + 1));
            }
            int rank = 0;
            if (wanted == "H264") {
                if (c.packetization_mode.value_or("0") != "1") continue;  // single-NAL mode cannot carry our frames
                std::string profile = c.profile_level_id.value_or("");
                rank = profile == "42e01f" ? 0 : profile.rfind("42e0", 0) == 0 || profile.rfind("42c0", 0) == 0 ? 1 : 2;
            }
            if (rank < best_rank) {
                best_rank = rank;
                best = c;
            }
        }
    }
    gst_sdp_message_free(msg);
    if (!best)
        return Error(fmt::format("the offer has no video/{} payload the track can send", wanted))
            .context("setting remote description");
    out.codec = *best;
    return out;
}

Result<std::string> check_candidate_text(std::string_view candidate) {
    std::string_view rest = candidate;
    if (rest.rfind("a=", 0) == 0) rest.remove_prefix(2);
    if (rest.rfind("candidate:", 0) == 0) rest.remove_prefix(10);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    if (rest.empty()) return std::string{};
    if (rest.find_first_of("\r\n") != std::string_view::npos) return Error("candidate holds a line break");
    std::vector<std::string_view> fields;
    for (size_t at = 0; at < rest.size();) {
        size_t end = rest.find(' ', at);
        if (end == std::string_view::npos) end = rest.size();
        if (end > at) fields.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    auto digits = [](std::string_view v, size_t max_len) {
        return !v.empty() && v.size() <= max_len && v.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (fields.size() < 8) return Error("candidate has fewer than eight fields");
    if (!digits(fields[1], 3)) return Error("candidate component is not a number");
    if (g_ascii_strcasecmp(std::string(fields[2]).c_str(), "udp") != 0 &&
        g_ascii_strcasecmp(std::string(fields[2]).c_str(), "tcp") != 0)
        return Error("candidate transport is neither UDP nor TCP");
    if (!digits(fields[3], 10)) return Error("candidate priority is not a number");
    if (!digits(fields[5], 5) || std::atoi(std::string(fields[5]).c_str()) > 65535)
        return Error("candidate port is not a port number");
    if (fields[6] != "typ") return Error("candidate has no candidate type");
    return "candidate:" + std::string(rest);
}

Result<uint32_t> resolve_m_line(const std::vector<std::optional<std::string>>& mids, std::optional<std::string> sdp_mid,
                                std::optional<uint32_t> sdp_m_line_index) {
    auto index = remote_m_line_index(sdp_m_line_index);
    if (!index.ok()) return std::move(index).error();
    if (*index) {
        if (**index >= mids.size())
            return Error(fmt::format("sdp_m_line_index {} names no media line of the offer", **index));
        return static_cast<uint32_t>(**index);
    }
    if (sdp_mid && !sdp_mid->empty()) {
        for (size_t i = 0; i < mids.size(); ++i)
            if (mids[i] == *sdp_mid) return static_cast<uint32_t>(i);
        return Error("sdp_mid names no media line of the offer");
    }
    return 0u;
}

PeerConnection::PeerConnection(std::shared_ptr<PeerShared> shared, size_t /*media_count*/,
                               std::vector<std::optional<std::string>> mids)
    : shared_(std::move(shared)), mids_(std::move(mids)) {}

void PeerConnection::teardown_on_loop() {
    if (webrtcbin != nullptr) {
        for (auto id : handler_ids) g_signal_handler_disconnect(webrtcbin, id);
        handler_ids.clear();
    }
    if (bus_watch != nullptr) {
        g_source_destroy(bus_watch);
        g_source_unref(bus_watch);
        bus_watch = nullptr;
    }
    if (pipeline != nullptr) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        pipeline = nullptr;
    }
    webrtcbin = nullptr;
    secrets.reset();
}

PeerConnection::~PeerConnection() {
    if (pipeline == nullptr && webrtcbin == nullptr && bus_watch == nullptr) return;
    // The loop thread owns the GStreamer objects; the job takes them over and this object can go at once.
    // The job holds no share of the session: the strand must go here, while its runtime is surely alive.
    auto* job = new PeerConnection(nullptr, 0, {});
    job->pipeline = std::exchange(pipeline, nullptr);
    job->webrtcbin = std::exchange(webrtcbin, nullptr);
    job->handler_ids = std::move(handler_ids);
    job->bus_watch = std::exchange(bus_watch, nullptr);
    job->secrets = std::move(secrets);
    glib_loop().invoke([job] {
        job->teardown_on_loop();
        delete job;
    });
}

VideoTrack::VideoTrack(GstElement* appsrc) : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {}
VideoTrack::~VideoTrack() {
    GstElement* src = appsrc_;
    glib_loop().invoke([src] { gst_object_unref(src); });
}

boost::asio::awaitable<Status> VideoTrack::write_sample(std::vector<uint8_t> data, std::chrono::milliseconds duration) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(data));
    GstElement* src = appsrc_;
    auto pushing = on_loop<GstFlowReturn>([bytes, src, duration](std::function<void(GstFlowReturn)> done) {
        auto* owned = new std::vector<uint8_t>(std::move(*bytes));
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
            [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); });
        GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count()) * GST_MSECOND;
        done(gst_app_src_push_buffer(GST_APP_SRC(src), buffer));
    });
    Result<GstFlowReturn> flow = co_await std::move(pushing);
    if (!flow.ok()) co_return std::move(flow).error();
    if (*flow != GST_FLOW_OK)
        co_return Error(fmt::format("the track refused the sample ({})", gst_flow_get_name(*flow)));
    written_.fetch_add(1, std::memory_order_relaxed);
    co_return Ok{};
}

void register_peer_state_handler(PeerConnection& pc, std::function<void(PeerState)> handler) {
    auto shared = pc.shared();
    std::optional<PeerState> lost;
    {
        std::lock_guard lock(shared->mutex);
        shared->on_state = handler;
        if (shared->last_state == PeerState::Disconnected || shared->last_state == PeerState::Failed ||
            shared->last_state == PeerState::Closed)
            lost = shared->last_state;
    }
    // A connection lost before the loop began would otherwise stream into nothing until the process ends.
    if (lost) boost::asio::post(shared->strand, [handler, state = *lost] { handler(state); });
}

boost::asio::awaitable<void> close_peer_connection(PeerConnection& pc) {
    if (pc.closed.exchange(true)) co_return;
    PeerConnection* p = &pc;
    auto closing = on_loop<bool>([p](std::function<void(bool)> done) {
        if (p->pipeline != nullptr) gst_element_set_state(p->pipeline, GST_STATE_NULL);
        done(true);
    });
    (void)co_await std::move(closing);
    // webrtcbin reports no state once stopped: the handler learns of the close from here.
    deliver_state(pc.shared(), PeerState::Closed);
}

boost::asio::awaitable<Result<CreatedSession>> create_webrtc_session(std::string offer_sdp, NegotiatedCodec codec,
                                                                     std::vector<IceServer> ice_servers,
                                                                     std::string device_id, std::string session_id,
                                                                     bounded_queue::Sender<AgentMessage> outbound) {
    SetupClock clock;
    {
        // GStreamer's first start reads its plugin registry: a blocking wait, kept off this thread.
        auto starting = runtime::spawn_blocking([] { (void)glib_loop(); });
        co_await std::move(starting);
    }
    clock.step("gstreamer");
    auto offer = parse_offer(offer_sdp, codec.codec);
    if (!offer.ok()) co_return std::move(offer).error();

    std::vector<IceServer> servers;
    if (!ice_servers.empty()) {
        servers = default_ice_servers(ice_servers, kDefaultStunHost);
    } else if (auto host = fallback_stun_host()) {
        servers = default_ice_servers({}, *host);
    }
    for (const auto& s : servers) {
        for (const auto& url : s.urls) {
            if ((url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) &&
                (s.username.value_or("").empty() || s.credential.value_or("").empty()))
                co_return Error("TURN server without username or credential").context("creating peer connection");
        }
    }
    auto ice = to_webrtcbin_ice_servers(servers);
    if (!ice.ok()) co_return std::move(ice).error().context("creating peer connection");
    if (ice->stun_listed.size() > 1) {
        auto picking = first_answering_stun(ice->stun_listed);
        std::optional<size_t> picked = co_await std::move(picking);
        if (picked) {
            ice->stun = ice->stun_listed[*picked];
            TARQ_INFO(kLogTarget, "using the first STUN server that answered", {"server", *ice->stun},
                       {"listed", static_cast<uint64_t>(ice->stun_listed.size())});
        } else {
            TARQ_WARN(kLogTarget, "no listed STUN server answered; keeping the first", {"server", *ice->stun},
                      {"listed", static_cast<uint64_t>(ice->stun_listed.size())});
        }
    }

    clock.step("stun_choice");
    auto executor = co_await boost::asio::this_coro::executor;
    auto shared = std::make_shared<PeerShared>(boost::asio::make_strand(executor));
    shared->device_id = std::move(device_id);
    shared->session_id = std::move(session_id);
    shared->outbound = std::move(outbound);

    using BuiltResult = std::shared_ptr<Result<Built>>;
    auto building = on_loop<BuiltResult>(
        [shared, parsed = *offer, c = codec.codec, servers_ice = *ice, secrets = secrets_of(servers)](
            std::function<void(BuiltResult)> done) {
            done(std::make_shared<Result<Built>>(build_pipeline(shared, parsed, c, servers_ice, secrets)));
        });
    Result<BuiltResult> building_done = co_await std::move(building);
    if (!building_done.ok()) co_return std::move(building_done).error().context("creating peer connection");
    Result<Built>& built = **building_done;
    if (!built.ok()) co_return std::move(built).error();
    std::shared_ptr<PeerConnection> pc = built->pc;
    std::shared_ptr<VideoTrack> track = built->track;
    GstElement* webrtcbin = pc->webrtcbin;
    clock.step("pipeline");

    // Remote description.
    {
        std::string text = offer_sdp;
        auto setting = promised([webrtcbin, text](std::function<void(ReplyResult)> done) {
            GstSDPMessage* sdp = nullptr;
            gst_sdp_message_new_from_text(text.c_str(), &sdp);
            GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
            emit_with_promise(webrtcbin, "set-remote-description", std::move(done), desc);
            gst_webrtc_session_description_free(desc);
        });
        Result<Reply> set = co_await std::move(setting);
        if (!set.ok()) co_return std::move(set).error().context("setting remote description");
        pc->remote_description_set.store(true, std::memory_order_release);
    }
    clock.step("remote_description");
    // Answer.
    GstWebRTCSessionDescription* answer = nullptr;
    {
        auto creating = promised([webrtcbin](std::function<void(ReplyResult)> done) {
            emit_with_promise(webrtcbin, "create-answer", std::move(done), static_cast<GstStructure*>(nullptr));
        });
        Result<Reply> created = co_await std::move(creating);
        if (!created.ok()) co_return std::move(created).error().context("creating answer");
        const GstStructure* reply = created->get();
        if (reply == nullptr || !gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                                                   nullptr) || answer == nullptr)
            co_return Error("webrtcbin gave no answer").context("creating answer");
    }
    clock.step("answer");
    {
        auto setting = promised([webrtcbin, answer](std::function<void(ReplyResult)> done) {
            // The stack names the stream and track by its own ids; a viewer taking the event's stream needs ours.
            gchar* text = gst_sdp_message_as_text(answer->sdp);
            const std::string edited = answer_with_stream_identity(text != nullptr ? text : "", kStreamId, kTrackId);
            g_free(text);
            GstSDPMessage* sdp = nullptr;
            if (gst_sdp_message_new_from_text(edited.c_str(), &sdp) != GST_SDP_OK) {
                if (sdp != nullptr) gst_sdp_message_free(sdp);
                gst_webrtc_session_description_free(answer);
                done(std::make_shared<Result<Reply>>(Error("the answer with its stream identity does not parse")));
                return;
            }
            gst_sdp_message_free(answer->sdp);
            answer->sdp = sdp;
            emit_with_promise(webrtcbin, "set-local-description", std::move(done), answer);
            gst_webrtc_session_description_free(answer);
        });
        Result<Reply> set = co_await std::move(setting);
        if (!set.ok()) co_return std::move(set).error().context("setting local description");
    }
    clock.step("local_description");
    auto reading = on_loop<std::optional<std::string>>([webrtcbin](std::function<void(std::optional<std::string>)> done) {
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtcbin, "local-description", &local, nullptr);
        if (local == nullptr) {
            done(std::nullopt);
            return;
        }
        gchar* text = gst_sdp_message_as_text(local->sdp);
        std::string out = text;
        g_free(text);
        gst_webrtc_session_description_free(local);
        done(std::move(out));
    });
    Result<std::optional<std::string>> answer_sdp = co_await std::move(reading);
    if (!answer_sdp.ok()) co_return std::move(answer_sdp).error().context("reading local description");
    if (!*answer_sdp) co_return Error("no local description after set_local_description");

    TARQ_DEBUG(kLogTarget, "WebRTC set-up timings", {"session_id", shared->session_id},
               {"steps_ms", logging::display(clock.text())});
    TARQ_DEBUG(kLogTarget, "answered WebRTC offer", {"session_id", shared->session_id},
               {"payload_type", static_cast<uint32_t>(offer->codec.payload_type)},
               {"profile_level_id", offer->codec.profile_level_id.value_or("")}, {"stream_id", kStreamId},
               {"track_id", kTrackId});
    CreatedSession out;
    out.session.peer_connection = std::move(pc);
    out.session.video_track = std::move(track);
    out.session.bitrate = std::make_shared<AdaptiveBitrateState>(
        initial_bitrate_kbps(codec.codec, codec.target_width, codec.target_height));
    out.session.width = codec.target_width;
    out.session.height = codec.target_height;
    out.session.fps = wcstream::effective_fps(codec.target_fps);
    out.session.codec = codec.codec;
    out.answer_sdp = std::move(**answer_sdp);
    co_return out;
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
    auto adding = on_loop<bool>([pc, index = *line, t = *text](std::function<void(bool)> done) {
        if (pc->webrtcbin == nullptr) {
            done(false);
            return;
        }
        g_signal_emit_by_name(pc->webrtcbin, "add-ice-candidate", index, t.c_str());
        done(true);
    });
    Result<bool> added = co_await std::move(adding);
    if (!added.ok()) co_return std::move(added).error().context("adding remote ICE candidate");
    if (!*added) co_return Error("the peer connection is closed").context("adding remote ICE candidate");
    co_return Ok{};
}

}  // namespace tarq::webrtc
