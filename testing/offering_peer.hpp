// The offering side of a WebRTC session as a browser is: a receive-only webrtcbin on 127.0.0.1 that makes the offer,
// gathers its candidates, takes the answer and depayloads the video into whole H.264 access units.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "remote_desktop/webrtc_glib.hpp"

namespace tarq::testing_rd {

using webrtc::configure_ice;
using webrtc::glib_loop;
using webrtc::WebrtcbinIceServers;

// How often `needle` occurs in `text`.
inline size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Matches do not overlap, as the search resumes behind each one: "aa" occurs twice in "aaaa".
    // `needle` must not be empty, since its length is what moves the search on.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Blocks until the promise is settled and uses up the caller's reference to it. The reply belongs
// to the promise, so it is copied before the unref; the caller frees the copy, which is null when
// there was no reply.
inline GstStructure* wait_reply(GstPromise* promise) {
    gst_promise_wait(promise);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstStructure* copy = reply != nullptr ? gst_structure_copy(reply) : nullptr;
    gst_promise_unref(promise);
    return copy;
}

// The offering side: a receive-only webrtcbin whose video is depayloaded into whole H.264 access units.
class OfferingPeer {
public:
    // `caps_text` describes the RTP video to be offered, as in kH264Offer. Handlers and
    // transceiver are in place before the pipeline starts, so no candidate or pad is missed.
    explicit OfferingPeer(const char* caps_text) {
        (void)glib_loop();
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        (void)configure_ice(webrtc_, WebrtcbinIceServers{});
        GstWebRTCICE* agent = nullptr;
        g_object_get(webrtc_, "ice-agent", &agent, nullptr);
        gboolean added = FALSE;
        // Candidates are then gathered on this address rather than on every interface of the
        // machine.
        g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
        gst_object_unref(agent);
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint index, gchar* c, gpointer p) {
                             auto* self = static_cast<OfferingPeer*>(p);
                             // Signals arrive on GStreamer's threads while the test reads from its
                             // own, hence the lock.
                             std::lock_guard lock(self->mutex_);
                             self->candidates_.emplace_back(index, c);
                         }),
                         this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer p) {
                             static_cast<OfferingPeer*>(p)->on_pad(pad);
                         }),
                         this);
        GstCaps* caps = gst_caps_from_string(caps_text);
        GstWebRTCRTPTransceiver* trans = nullptr;
        // The offer gets its video section from this transceiver, so it must exist before
        // make_offer. The signal hands back a reference of its own, dropped below.
        g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
        gst_caps_unref(caps);
        if (trans != nullptr) gst_object_unref(trans);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~OfferingPeer() { vanish(); }

    // How long the receiving jitter buffer holds packets (webrtcbin's default is 200 ms; a browser shows the first
    // frame without such a wait). Before the offer.
    void set_latency_ms(guint ms) { g_object_set(webrtc_, "latency", ms, nullptr); }
    // Asks the sender for a key frame, as a decoder that lost its picture does: the RTP session sends a PLI.
    void request_key_frame() {
        GstPad* pad = nullptr;
        {
            // The pad gets its own reference under the lock, so a concurrent vanish cannot free
            // it, and the event is pushed with the lock released. Before any video pad has
            // appeared, the request does nothing.
            std::lock_guard lock(mutex_);
            if (depay_sink_ != nullptr) pad = GST_PAD(gst_object_ref(depay_sink_));
        }
        if (pad == nullptr) return;
        GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
        // Sent upstream from the depayloader's sink pad, the event reaches the webrtcbin pad
        // linked to it.
        gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
        gst_object_unref(pad);
    }

    // Creates the offer, makes it the local description and returns its text, waiting for each
    // step. The second step starts the gathering; candidates come later through the signal and are
    // read with candidates().
    std::string make_offer() {
        GstPromise* p = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
        GstStructure* reply = wait_reply(p);
        GstWebRTCSessionDescription* offer = nullptr;
        // This yields a copy of the description, so the reply can be freed while `offer` lives on.
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        gst_structure_free(reply);
        GstPromise* set = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-local-description", offer, set);
        if (GstStructure* r = wait_reply(set)) gst_structure_free(r);
        gchar* text = gst_sdp_message_as_text(offer->sdp);
        std::string out = text;
        g_free(text);
        gst_webrtc_session_description_free(offer);
        return out;
    }
    // Comes after make_offer, whose offer it answers, and returns once webrtcbin has dealt with
    // the description.
    void take_answer(const std::string& sdp) {
        GstSDPMessage* msg = nullptr;
        gst_sdp_message_new_from_text(sdp.c_str(), &msg);
        // The description takes over `msg`, so freeing `desc` below frees both.
        auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
        GstPromise* p = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
        GstStructure* reply = wait_reply(p);
        if (reply != nullptr) gst_structure_free(reply);
        gst_webrtc_session_description_free(desc);
    }
    void add_candidate(const std::string& candidate) {
        // Index 0 is the one media section there is, from the single transceiver.
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
    }
    // A copy of all candidates so far, each with its media section's index; later ones need
    // another call.
    std::vector<std::pair<guint, std::string>> candidates() {
        std::lock_guard lock(mutex_);
        return candidates_;
    }
    std::vector<std::vector<uint8_t>> units() {
        std::lock_guard lock(mutex_);
        return units_;
    }
    // Cheaper than units() for polling, as no picture is copied.
    size_t unit_count() {
        std::lock_guard lock(mutex_);
        return units_.size();
    }
    // The peer goes away without a word, as a closed browser tab does.
    void vanish() {
        // Makes a second call harmless: the destructor calls this again after a test did.
        if (pipeline_ == nullptr) return;
        {
            std::lock_guard lock(mutex_);
            if (depay_sink_ != nullptr) gst_object_unref(depay_sink_);
            depay_sink_ = nullptr;
        }
        // Done without the lock: going to NULL waits for the streaming threads, and one of them
        // may be waiting for `mutex_` in the new-sample handler.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        // The pipeline owns its elements, so `webrtc_` goes with it and the methods that use it
        // may not be called afterwards.
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
    }

private:
    // Builds the receiving chain when webrtcbin exposes the incoming video: depayloader, caps
    // filter, appsink.
    void on_pad(GstPad* pad) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        // `alignment=au` makes each buffer one whole access unit, so each entry of `units_` is one
        // picture; `byte-stream` puts start codes between its NAL units.
        GstCaps* au = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        g_object_set(filter, "caps", au, nullptr);
        gst_caps_unref(au);
        // appsink emits no signals by default. Without `sync`, units are handed over as they
        // arrive instead of at their presentation time.
        g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, nullptr);
        g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstElement* s, gpointer p) -> GstFlowReturn {
                             GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(s));
                             GstBuffer* buffer = gst_sample_get_buffer(sample);
                             GstMapInfo map;
                             gst_buffer_map(buffer, &map, GST_MAP_READ);
                             auto* self = static_cast<OfferingPeer*>(p);
                             {
                                 std::lock_guard lock(self->mutex_);
                                 // The bytes are copied, since the mapping ends with the unmap
                                 // below.
                                 self->units_.emplace_back(map.data, map.data + map.size);
                             }
                             gst_buffer_unmap(buffer, &map);
                             gst_sample_unref(sample);
                             return GST_FLOW_OK;
                         }),
                         this);
        gst_bin_add_many(GST_BIN(pipeline_), depay, filter, sink, nullptr);
        gst_element_link_many(depay, filter, sink, nullptr);
        // Elements added to a running pipeline do not follow its state by themselves. They are
        // started before the link, so that the first packets find active pads.
        for (GstElement* e : {depay, filter, sink}) gst_element_sync_state_with_parent(e);
        GstPad* in = gst_element_get_static_pad(depay, "sink");
        gst_pad_link(pad, in);
        std::lock_guard lock(mutex_);
        // A later video pad takes over: key-frame requests then go to the newest one.
        if (depay_sink_ != nullptr) gst_object_unref(depay_sink_);
        depay_sink_ = in;  // the reference is kept for key-frame requests
    }

    GstElement* pipeline_ = nullptr;
    // Borrowed from the pipeline, which holds the reference.
    GstElement* webrtc_ = nullptr;
    std::mutex mutex_;
    GstPad* depay_sink_ = nullptr;  // guarded by `mutex_`
    std::vector<std::pair<guint, std::string>> candidates_;
    std::vector<std::vector<uint8_t>> units_;
};

// What a browser offers for H.264 (its format parameters as Chromium writes them).
inline constexpr const char* kH264Offer =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack=(boolean)true,"
    "rtcp-fb-nack-pli=(boolean)true";

}  // namespace tarq::testing_rd
