// The WebCodecs transport: every encoder packet becomes one `remote_desktop_video_chunk` (Annex B H.264 with the
// parameter sets in-band) for a decoder on the operator's side.
//
// Two halves: the encode thread on the blocking pool (capture, dark frames, resize and display switch, encode)
// and the stream on the runtime, which announces the displays, forwards the thread's events as agent messages
// and, however streaming ends, stops the thread, waits for it and reports how it ended.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/bounded_queue.hpp"
#include "remote_desktop/capture_loop.hpp"
#include "remote_desktop/codec.hpp"
#include "remote_desktop/ffmpeg_encoder.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"
#include "tarq/latest_value.hpp"

namespace tarq::wcstream {

struct Diagnostic {
    std::string code;
    std::string severity;
    std::string message;
};

// The only things the encode thread hands to the stream.
using WebCodecsEvent = std::variant<encode::ffmpeg::EncodedPacket, codec::DarkFrameTransition, Diagnostic>;
inline constexpr size_t kEventChannelCapacity = 2;
inline constexpr size_t kBase64Reserve = 65536;
inline constexpr uint32_t kMaxFps = 60;

// The text of a failure at the thread's start, written by the thread before it ends and read by the stream after.
class ThreadFailureSlot {
public:
    void put(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

// The waits of the encode thread; tests shorten them, benchmarks turn pacing off.
using StreamTimings = capture_loop::LoopTimings;
using capture_loop::BackendOpener;
using codec::FrameSize;

struct EncodeThreadInputs {
    std::string session_id;
    std::unique_ptr<codec::CaptureBackend> backend;
    bounded_queue::Sender<WebCodecsEvent> events;
    std::shared_ptr<ThreadFailureSlot> failure;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<LatestValue<uint32_t>> display_selection;
    FrameSize capture_size;  // the size the first frames are expected to have
    FrameSize encode_size;   // the first encoder's size
    uint32_t fps = 30;
    FrameSize target_size;   // the largest encode size wanted
    VideoCodec codec = VideoCodec::H264Software;
    StreamTimings timings;
    const encode::ffmpeg::EncoderRegistry* registry = &encode::ffmpeg::system_registry();
    // What the outbound queue did with the packets the stream sent: the thread's pace and key frames follow it.
    std::shared_ptr<capture_loop::LinkFeedback> link = std::make_shared<capture_loop::LinkFeedback>();
};

// The capture-and-encode loop of one session; returns when the session ends. Blocks its thread throughout.
void webcodecs_encode_thread(EncodeThreadInputs in);

struct WebCodecsInputs {
    std::string device_id;
    std::string session_id;
    std::optional<uint32_t> display_id;
    bounded_queue::Sender<AgentMessage> outbound;
    std::shared_ptr<LatestValue<uint32_t>> display_selection;
    std::shared_ptr<std::atomic<bool>> stop;
    uint32_t target_width = 1280;
    uint32_t target_height = 720;
    uint32_t target_fps = 30;
    VideoCodec codec = VideoCodec::H264Software;
    std::optional<LinuxCaptureBackend> capture_backend;
    BackendOpener open_backend = codec::open_capture_backend;
    StreamTimings timings;
    const encode::ffmpeg::EncoderRegistry* registry = &encode::ffmpeg::system_registry();
};

// The session's rate: 0 becomes 1, at most 60.
uint32_t effective_fps(uint32_t target_fps);

// Runs one WebCodecs session; returns only after its encode thread has ended.
boost::asio::awaitable<Status> run_webcodecs_stream(WebCodecsInputs in);

}  // namespace tarq::wcstream
