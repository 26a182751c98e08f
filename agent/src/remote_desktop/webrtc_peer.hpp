// Inside the WebRTC session: the peer connection and track objects over webrtcbin, the offer's codec choice, the
// candidate checks, the peer-state handler and the encode thread. Only webrtc*.cpp and their tests use this.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_desktop/capture_loop.hpp"
#include "remote_desktop/codec.hpp"
#include "remote_desktop/ffmpeg_encoder.hpp"
#include "remote_desktop/webrtc.hpp"
#include "remote_desktop/webrtc_glib.hpp"
#include "remote_desktop/webrtc_sdp.hpp"

typedef struct _GstElement GstElement;
typedef struct _GSource GSource;

namespace tarq::webrtc {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using codec::FrameSize;

// Peer-connection states as the log writes them.
enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view peer_state_name(PeerState state);

// The host of the fallback STUN server from the setting; none when the setting says "none" (or is empty).
std::optional<std::string> fallback_stun_host();

// What a session shares with its GStreamer callbacks. The callbacks hold it weakly: a late one finds it gone.
struct PeerShared {
    Strand strand;
    std::string device_id;
    std::string session_id;
    bounded_queue::Sender<AgentMessage> outbound;
    std::mutex mutex;
    std::function<void(PeerState)> on_state;  // installed by the encode loop; guarded by `mutex`
    std::optional<PeerState> last_state;      // guarded by `mutex`
    // Raised when the viewer needs a key frame: on "Connected" (what was encoded before could not reach it) and on
    // each key-unit request of its RTCP (PLI or FIR); the encode thread takes it before its next frame.
    std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(false);
    explicit PeerShared(Strand s) : strand(std::move(s)) {}
};

class PeerConnection {
public:
    PeerConnection(std::shared_ptr<PeerShared> shared, size_t media_count,
                   std::vector<std::optional<std::string>> mids);
    // Tears the pipeline down on the loop thread after disconnecting every handler; never blocks the caller.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    const std::shared_ptr<PeerShared>& shared() const { return shared_; }
    const std::vector<std::optional<std::string>>& mids() const { return mids_; }

    // Loop-thread state, set up by create_webrtc_session.
    GstElement* pipeline = nullptr;
    GstElement* webrtcbin = nullptr;
    std::vector<unsigned long> handler_ids;
    GSource* bus_watch = nullptr;
    std::atomic<bool> remote_description_set{false};
    std::atomic<bool> closed{false};
    std::unique_ptr<ScopedSecrets> secrets;

    // Disconnects the handlers and stops the pipeline; runs on the loop thread. Later calls do nothing.
    void teardown_on_loop();

private:
    std::shared_ptr<PeerShared> shared_;
    std::vector<std::optional<std::string>> mids_;
};

class VideoTrack {
public:
    explicit VideoTrack(GstElement* appsrc);  // takes a reference of its own
    ~VideoTrack();
    VideoTrack(const VideoTrack&) = delete;
    VideoTrack& operator=(const VideoTrack&) = delete;

    // Writes one sample (the packet's bytes, moved in without another copy) lasting `duration`; stamped with the
    // pipeline's running time when it is pushed.
    boost::asio::awaitable<Status> write_sample(std::vector<uint8_t> data, std::chrono::milliseconds duration);
    uint64_t samples_written() const { return written_.load(std::memory_order_relaxed); }

private:
    GstElement* appsrc_;
    std::atomic<uint64_t> written_{0};
};

// Installs the state handler of the encode loop; states before it are not reported. It runs on the session's strand.
void register_peer_state_handler(PeerConnection& pc, std::function<void(PeerState)> handler);

// The size a bitrate limit asks of the base size (scale 1.0 above 1200 kbit/s, 0.75 above 600, else 0.5).
float size_scale_for(uint32_t limit_kbps);
FrameSize adapted_size(FrameSize base, uint32_t limit_kbps);

struct WebrtcThreadInputs {
    std::string session_id;
    std::unique_ptr<codec::CaptureBackend> backend;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<LatestValue<uint32_t>> display_selection;
    std::shared_ptr<AdaptiveBitrateState> bitrate;
    std::shared_ptr<std::atomic<bool>> keyframe_wanted;  // may be null: no one asks
    bounded_queue::Sender<encode::ffmpeg::EncodedPacket> packets;
    FrameSize capture_size;  // the first display's size
    FrameSize encode_size;   // the first encoder's size
    uint32_t fps = 30;
    FrameSize target_size;   // the session's target size
    FrameSize base_size;     // the encode size before the bitrate limit's scaling
    VideoCodec codec = VideoCodec::H264Software;
    const encode::ffmpeg::EncoderRegistry* registry = &encode::ffmpeg::system_registry();
};

inline constexpr size_t kPacketChannelCapacity = 8;

// The capture-and-encode loop of one session on the blocking pool; returns when it ends.
void webrtc_encode_thread(WebrtcThreadInputs in);

using capture_loop::BackendOpener;
// The encode loop with the capture opener and the encoder registry replaceable for tests.
boost::asio::awaitable<Status> webrtc_encode_loop_with(std::string device_id, std::string session_id,
                                                       WebRtcSession session,
                                                       bounded_queue::Sender<AgentMessage> outbound,
                                                       std::shared_ptr<LatestValue<uint32_t>> display_selection,
                                                       std::optional<LinuxCaptureBackend> capture_backend,
                                                       BackendOpener open_backend,
                                                       const encode::ffmpeg::EncoderRegistry* registry);

}  // namespace tarq::webrtc
