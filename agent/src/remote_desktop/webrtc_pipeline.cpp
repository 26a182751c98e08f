#include "remote_desktop/webrtc_pipeline.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "config/webrtc_settings.hpp"
#include "logging/logging.hpp"

namespace tarq::webrtc {
namespace {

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
    auto send_candidate = [](std::shared_ptr<PeerShared> owner, std::string line) -> boost::asio::awaitable<void> {
        AgentMessage message{AgentMessage::RemoteDesktopIce{owner->device_id, owner->session_id, std::move(line),
                                                            std::string{}, 0u, Envelope{}}};
        auto sending = owner->outbound.send(std::move(message));
        (void)co_await std::move(sending);  // a closed queue loses the candidate, unlogged
    };
    runtime::spawn_detached(shared->strand, "ice candidate send", send_candidate(shared, std::move(text)));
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

}  // namespace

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

Result<BuiltPipeline> build_pipeline(const std::shared_ptr<PeerShared>& shared, const ParsedOffer& offer,
                                     VideoCodec codec, const WebrtcbinIceServers& ice, std::vector<std::string> secrets) {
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

    BuiltPipeline built{pc, nullptr};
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
    auto pushing = on_loop<GstFlowReturn>([bytes, src, duration](LoopCompletion<GstFlowReturn> done) {
        auto* owned = new std::vector<uint8_t>(std::move(*bytes));
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
            [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); });
        GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count()) * GST_MSECOND;
        std::move(done)(gst_app_src_push_buffer(GST_APP_SRC(src), buffer));
    });
    Result<GstFlowReturn> flow = co_await std::move(pushing);
    if (!flow.ok()) co_return std::move(flow).error();
    if (*flow != GST_FLOW_OK)
        co_return Error(fmt::format("the track refused the sample ({})", gst_flow_get_name(*flow)));
    written_.fetch_add(1, std::memory_order_relaxed);
    co_return Ok{};
}

void register_peer_state_handler(PeerConnection& pc, std::function<void(PeerState)> handler) {
    const auto& shared = pc.shared();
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
    auto closing = on_loop<bool>([p](LoopCompletion<bool> done) {
        if (p->pipeline != nullptr) gst_element_set_state(p->pipeline, GST_STATE_NULL);
        std::move(done)(true);
    });
    (void)co_await std::move(closing);
    // webrtcbin reports no state once stopped: the handler learns of the close from here.
    deliver_state(pc.shared(), PeerState::Closed);
}

}  // namespace tarq::webrtc
