// The WebRTC transport's public face: answering the browser's offer with one send-only video track, trickle ICE
// both ways, and the encode loop that streams the screen into the track until the peer connection is lost.
//
//   auto made = co_await webrtc::create_webrtc_session(offer, codec, ice_servers, device_id, session_id, outbound);
//   // send remote_desktop_answer{made->answer_sdp}, then for each remote_desktop_ice:
//   co_await webrtc::add_remote_ice_candidate(*made->session.peer_connection, candidate, sdp_mid, index);
//   co_await webrtc::webrtc_encode_loop(device_id, session_id, made->session, outbound, display_selection);
//
// Everything GStreamer does runs on the process's GLib loop thread; its callbacks are posted to the calling
// coroutine's executor, so no call here blocks an I/O thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bounded_queue.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"
#include "tarq/latest_value.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::webrtc {

// The bitrate limit of one session in kbit/s; written by the helper's control handling (max(requested, 200)),
// read once per pass by the encode thread.
class AdaptiveBitrateState {
public:
    explicit AdaptiveBitrateState(uint32_t kbps) : kbps_(kbps) {}
    uint32_t get() const {
        std::lock_guard lock(mutex_);
        return kbps_;
    }
    void set(uint32_t kbps) {
        std::lock_guard lock(mutex_);
        kbps_ = kbps;
    }

private:
    mutable std::mutex mutex_;
    uint32_t kbps_;
};

// The peer connection of one session (a webrtcbin in a pipeline of its own). Shared: the helper keeps it for
// remote candidates, the encode loop streams into it; the last holder's release tears the pipeline down.
class PeerConnection;
// The sending video track: the pipeline's appsrc, fed one sample per encoded packet.
class VideoTrack;

struct WebRtcSession {
    std::shared_ptr<PeerConnection> peer_connection;
    std::shared_ptr<VideoTrack> video_track;
    std::shared_ptr<AdaptiveBitrateState> bitrate;
    uint32_t width = 0;  // the request's target size
    uint32_t height = 0;
    uint32_t fps = 30;   // the request's rate, clamped to 1..60
    VideoCodec codec = VideoCodec::H264Software;
};

struct CreatedSession {
    WebRtcSession session;
    std::string answer_sdp;
};

// Answers `offer_sdp` with one send-only video track of `codec`. Local candidates leave on `outbound` as
// `remote_desktop_ice` (sdp_mid "", index 0) from the moment the local description is set, possibly before the
// caller queues the answer. An empty `ice_servers` falls back to one STUN server on the configured host.
boost::asio::awaitable<Result<CreatedSession>> create_webrtc_session(std::string offer_sdp, NegotiatedCodec codec,
                                                                     std::vector<IceServer> ice_servers,
                                                                     std::string device_id, std::string session_id,
                                                                     bounded_queue::Sender<AgentMessage> outbound);

// Hands one remote candidate to the peer connection. Fails (context "adding remote ICE candidate") before the
// remote description is set, on a candidate that does not parse, or on an index above 65535; an empty candidate
// (or only "candidate:") is the end of the peer's candidates and succeeds adding nothing.
boost::asio::awaitable<Status> add_remote_ice_candidate(PeerConnection& peer_connection, std::string candidate,
                                                        std::optional<std::string> sdp_mid,
                                                        std::optional<uint32_t> sdp_m_line_index);

// Captures, encodes and writes samples to the session's track until the peer connection is lost or the encode
// thread ends by itself (success), or fails: no display to capture, a sample the track refuses, a panicking
// encode thread. Sends `remote_desktop_displays` and the `peer_connected` diagnostic on `outbound`; never sends
// `remote_desktop_closed` (the caller reports the end). Does not close the peer connection.
boost::asio::awaitable<Status> webrtc_encode_loop(std::string device_id, std::string session_id,
                                                  WebRtcSession session, bounded_queue::Sender<AgentMessage> outbound,
                                                  std::shared_ptr<LatestValue<uint32_t>> display_selection,
                                                  std::optional<LinuxCaptureBackend> capture_backend = std::nullopt);

// Closes the peer connection (when the operator ends the session): the pipeline stops, a running encode loop sees
// the state "Closed" and returns. Later calls do nothing.
boost::asio::awaitable<void> close_peer_connection(PeerConnection& peer_connection);

}  // namespace tarq::webrtc
