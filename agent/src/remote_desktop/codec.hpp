// What every remote desktop transport shares before encoding: the capture back-end with its latest-frame slot,
// frame pacing and the dark-frame detector.
//
// The capture back-end's operations block the calling thread (screen-capture requests wait up to 5 s, a frame wait
// up to kFrameWaitLimit): call them from the blocking pool, never from an I/O thread. A back-end is used by one
// thread at a time, the one its session handed it to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::codec {

// One captured picture: tightly packed RGBA, width × height × 4 bytes, rows without padding.
struct CapturedFrame {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
    std::chrono::system_clock::time_point captured_at;  // when the conversion finished
};

// The newest frame not yet taken, shared between the stream's delegate (on a framework thread) and the capture
// loop. A newer frame replaces an untaken older one, so a slow consumer skips frames instead of falling behind.
//
// The slot also keeps the buffers of consumed and replaced frames for the next pictures: a whole frame is megabytes,
// and a fresh one each time is mapped, zeroed and faulted in page by page, which costs more than the conversion.
class LatestFrameSlot {
public:
    // Buffers kept for reuse: the one being filled, the one waiting here and the one being encoded are all a
    // steady stream needs.
    static constexpr size_t kSpareBuffers = 2;

    // Replaces any untaken frame (keeping its buffer for reuse) and wakes a waiting consumer.
    void store(CapturedFrame frame);
    // The stored frame, emptying the slot; none when there is none.
    std::optional<CapturedFrame> take();
    // Waits at most `limit` for a frame and takes it. A frame stored before the call returns at once.
    std::optional<CapturedFrame> wait_and_take(std::chrono::milliseconds limit);
    // A buffer of `bytes` bytes for the next frame: a kept one when there is one, else a new one. What a kept
    // buffer held is left in it; the caller overwrites every byte.
    std::vector<uint8_t> buffer_for(size_t bytes);
    // Keeps a consumed frame's buffer for a later frame; beyond kSpareBuffers it is freed.
    void recycle(std::vector<uint8_t> buffer);

private:
    void keep_locked(std::vector<uint8_t> buffer);

    std::mutex mutex_;
    std::condition_variable stored_;
    std::optional<CapturedFrame> frame_;
    std::vector<std::vector<uint8_t>> spare_;
};

// How long `next_frame` waits for the stream's next picture before it reports none. Screen capture delivers nothing
// while the screen does not change; the bound lets a capture loop notice its stop flag on a static screen.
inline constexpr std::chrono::milliseconds kFrameWaitLimit{250};
// How long `next_frame` pauses on a back-end without a stream, so that a loop around it does not spin.
inline constexpr std::chrono::milliseconds kIdleFrameWait{33};

// The capture of one session: either running (a stream, a current display, a non-empty display list, no reason)
// or unavailable (no stream, no current display, an empty list, a reason).
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // Every display offered, in the system's order; empty when capture is unavailable.
    virtual const std::vector<DisplayInfo>& displays() const = 0;
    virtual std::optional<uint32_t> current_display() const = 0;
    // Why capture is unavailable, for the operator; none while a stream runs.
    virtual const std::optional<std::string>& unavailable_reason() const = 0;
    // Moves the capture to display `id`: true when it moved, false when it did not (already there, or no display
    // has that id), or an error (the old stream, display and list stay). Blocks for up to two framework requests.
    virtual Result<bool> select_display(uint32_t id) = 0;
    // The newest frame, or none after kFrameWaitLimit (kIdleFrameWait without a stream).
    virtual Result<std::optional<CapturedFrame>> next_frame() = 0;
    // Hands back a frame from `next_frame` once its picture is no longer needed, so that a later frame can reuse
    // its buffer. Optional for the caller; a back-end without reuse drops it.
    // The frame is handed over by value: a back-end that reuses buffers moves its picture out.
    virtual void recycle(CapturedFrame frame) { (void)frame; }  // NOLINT(performance-unnecessary-value-param)
};

// Opens the platform's capture back-end; the platform layer defines it. The choice names a Linux capture method and is ignored here. The
// ScreenCaptureKit back-end never fails: when capture is impossible it opens unavailable, with the reason.
Result<std::unique_ptr<CaptureBackend>> open_capture_backend(std::optional<LinuxCaptureBackend> choice);

// Runs the back-end's frame wait.
inline Result<std::optional<CapturedFrame>> next_frame(CaptureBackend& backend) { return backend.next_frame(); }

// The frame interval of a rate: 1000 / max(fps, 1) ms, integer division (33 ms at 30 fps, 1000 ms at 0).
std::chrono::milliseconds frame_interval(uint32_t fps);

// Sleeps away what is left of `interval` counted from `iteration_start` (monotonic); returns at once when the
// iteration already took longer. A signal does not shorten the sleep.
void sleep_until_frame_due(std::chrono::steady_clock::time_point iteration_start, std::chrono::nanoseconds interval);

// A picture's size: a display's, a captured frame's, an encoder's output.
struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The encode size for a wanted size and a capture size: the capture reduced (never enlarged) to fit the wanted size
// with its aspect kept, each side even and at least 2. A zero capture gives the wanted size, a zero wanted size
// the capture size.
FrameSize fit_encode_dimensions(FrameSize target, FrameSize capture);

enum class DarkFrameTransition : uint8_t { BecameDark, Recovered, Unchanged };

// Watches captured frames for a sustained run of black pictures (a locked, blanked or detached desktop) and
// reports its start and its end once each. One per capture loop; not shared.
class DarkFrameDetector {
public:
    static constexpr uint32_t kThreshold = 45;  // dark frames in a row that make a run

    DarkFrameTransition observe(const CapturedFrame& frame);
    // Whether `frame` counts as dark on its own (at least 99.5 % of its samples below luma 13).
    static bool is_dark(const CapturedFrame& frame);

private:
    uint32_t consecutive_dark_ = 0;
    uint32_t threshold_ = kThreshold;
    bool dark_ = false;
};

}  // namespace tarq::codec
