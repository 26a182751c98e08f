// The relayed transport: the screen as a series of JPEG pictures in `remote_desktop_frame` messages, which the
// server passes on to the viewer. One blocking-pool thread per session captures, scales, skips unchanged pictures
// and encodes the rest.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bounded_queue.hpp"
#include "remote_desktop/capture_loop.hpp"
#include "remote_desktop/codec.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"
#include "tarq/latest_value.hpp"
#include "tarq/remote_desktop.hpp"

namespace tarq::relay {

// The waits of the loop; tests shorten them and turn pacing off.
using RelayTimings = capture_loop::LoopTimings;
using capture_loop::BackendOpener;

struct RelayInputs {
    std::string device_id;
    std::string session_id;
    uint32_t target_width = 0;
    uint32_t target_height = 0;
    uint32_t target_fps = 0;
    std::optional<uint32_t> display_id;
    std::optional<uint8_t> target_quality;
    std::optional<LinuxCaptureBackend> capture_backend;
    bounded_queue::Sender<AgentMessage> outbound;
    std::shared_ptr<RelayControlSlot> control;                 // live size, rate and quality changes
    std::shared_ptr<LatestValue<uint32_t>> display_selection;  // the display most recently asked for
    std::shared_ptr<std::atomic<bool>> stop;
    BackendOpener open_backend = codec::open_capture_backend;
    RelayTimings timings;
};

// Limits of the relayed pictures.
inline constexpr uint32_t kMaxRelayFps = 30;
inline constexpr uint32_t kMaxPictureWidth = 3840;
inline constexpr uint32_t kMaxPictureHeight = 2160;
inline constexpr int kDefaultQuality = 80;
inline constexpr uint32_t kResendEvery = 60;  // every 60th unchanged picture in a row is sent anyway
inline constexpr size_t kJpegReserve = 262144;

// The JPEG quality used: the given one clamped to 30..95, 80 when none is given.
int jpeg_quality(std::optional<uint8_t> wanted);
// FNV-1a 64 over every 64th byte: cheap enough to run on every captured picture.
uint64_t change_hash(std::span<const uint8_t> picture);

// One picture ready for JPEG: tightly packed RGBA.
struct Picture {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
};
// The frame reduced (never enlarged) to fit tw × th, nearest neighbour; a 1 × 1 black picture for a frame of size
// zero or shorter than its stated size. `tw` and `th` are the clamped limits. A frame that fits already becomes
// the picture without a copy.
Picture make_picture(codec::CapturedFrame frame, uint32_t tw, uint32_t th);
// The same picture made into `out` with no allocation once the buffers are warm: a frame that fits trades buffers
// with `out`, a larger one is reduced into out's buffer. `frame` is left holding a buffer to hand back to capture.
void make_picture_into(codec::CapturedFrame& frame, uint32_t tw, uint32_t th, Picture& out);

// Runs the loop on a thread of its own and waits for it. Must be awaited inside the runtime.
boost::asio::awaitable<Status> run_relay_capture(RelayInputs inputs);
// The loop itself; blocks the calling thread until the session ends.
Status relay_capture_loop(RelayInputs& inputs);

}  // namespace tarq::relay
