// Video encoding through FFmpeg: RGBA frames at the capture size, converted and scaled by libswscale to YUV 4:2:0
// at the encode size, compressed by a libavcodec encoder chosen from the session's codec.
//
// An encoder belongs to the one thread that opens it; it takes no locks. Which encoders exist is asked of an
// `EncoderRegistry`, so the choice can be exercised against the encoder set of another platform.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/value_sets.hpp"

extern "C" {
struct AVCodec;
}

namespace tarq::encode::ffmpeg {

struct EncoderConfig {
    VideoCodec codec = VideoCodec::H264Software;
    uint32_t width = 0;           // encode size
    uint32_t height = 0;
    uint32_t capture_width = 0;   // size of the frames passed to `encode`
    uint32_t capture_height = 0;
    uint32_t fps = 30;            // time base and group-of-pictures length; 0 counts as 1, above 60 as 60
    uint32_t bitrate_kbps = 0;

    friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
    // `EncoderConfig { codec: H264Software, width: 1280, ... }`
    std::string debug() const;
};

struct EncodedPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0;  // 0 when the encoder reports none
    uint32_t width = 0;
    uint32_t height = 0;
    bool is_keyframe = false;
    bool is_config = false;  // never set by this encoder: parameter sets travel in-band
};

// Which encoders the media library offers. Names are FFmpeg encoder names; identifiers are AVCodecID values.
class EncoderRegistry {
public:
    virtual ~EncoderRegistry() = default;
    virtual const AVCodec* find_by_name(std::string_view name) const = 0;
    virtual const AVCodec* find_by_id(int codec_id) const = 0;
};

// The linked FFmpeg's own encoders.
const EncoderRegistry& system_registry();

// Whether the linked FFmpeg has an encoder of that name.
bool encoder_available(std::string_view name);
// One-time library set-up (log forwarding); safe from any thread, later calls return at once.
void init_ffmpeg_once();

// The frame rate an encoder runs at: 0 becomes 1, anything above 60 becomes 60.
uint32_t clamp_fps(uint32_t fps);

class VideoEncoder {
public:
    static Result<VideoEncoder> open(const EncoderConfig& config);
    static Result<VideoEncoder> open(const EncoderConfig& config, const EncoderRegistry& registry);

    VideoEncoder(VideoEncoder&&) noexcept;
    VideoEncoder& operator=(VideoEncoder&&) noexcept;
    ~VideoEncoder();

    // Converts and compresses one frame of capture_width × capture_height × 4 bytes; gives the packets ready now.
    Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> rgba);
    Result<std::vector<EncodedPacket>> drain_packets();
    // Both reopen the encoder with the new setting; the timestamps go on counting.
    Status set_resolution(uint32_t width, uint32_t height);
    Status set_bitrate(uint32_t kbps);
    // The next frame given to `encode` comes out as a key frame (a viewer that joined late or lost a picture asks).
    void request_keyframe() { keyframe_due_ = true; }

    const EncoderConfig& config() const { return config_; }
    // The FFmpeg name of the encoder actually opened ("libx264", ...).
    std::string encoder_name() const;
    uint64_t frame_counter() const { return frame_counter_; }

    struct Core;  // the library objects of one open

private:
    VideoEncoder(EncoderConfig config, const EncoderRegistry& registry, std::unique_ptr<Core> core);
    Status reopen(EncoderConfig next);

    EncoderConfig config_;
    const EncoderRegistry* registry_;
    std::unique_ptr<Core> core_;
    uint64_t frame_counter_ = 0;
    bool keyframe_due_ = false;
};

}  // namespace tarq::encode::ffmpeg
