// The ScreenCaptureKit capture back-end: the version gate, the shareable-content query, one stream per display
// whose screen output converts each BGRA sample into RGBA in a latest-frame slot, display switching, the display
// count and the Screen Recording permission check. Written against the framework seams, so the same steps run
// with the stand-in desktop here and with scripted frameworks in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core_graphics.hpp"
#include "platform/screencapturekit.hpp"
#include "remote_desktop/codec.hpp"

namespace tarq::platform::macos {

inline constexpr std::string_view kScreenRecordingPermissionText =
    "macOS Screen Recording permission is not granted to Tarq Agent. Open System Settings \u2192 Privacy & Security "
    "\u2192 Screen Recording and enable Tarq Agent, then restart the LaunchDaemon with `sudo launchctl kickstart -k "
    "system/com.tarq.agent`.";
inline constexpr std::string_view kScreenCaptureVersionText =
    "macOS 12.3 or later is required for screen capture (ScreenCaptureKit); this Mac is running an older version.";

// Every wait on the frameworks. Tests shorten them.
struct CaptureTimings {
    std::chrono::milliseconds completion_wait{5000};  // each ScreenCaptureKit completion handler
    std::chrono::milliseconds frame_wait = codec::kFrameWaitLimit;
    std::chrono::milliseconds idle_wait = codec::kIdleFrameWait;
};

struct CaptureFrameworks {
    std::shared_ptr<ScreenCaptureKit> screencapturekit;
    std::shared_ptr<CoreGraphics> core_graphics;
    CaptureTimings timings;

    // This process's frameworks with the standard waits.
    static CaptureFrameworks process();
};

// getShareableContentWithCompletionHandler:, waited for at most `wait`. Errors: the framework's description,
// "SCShareableContent returned no content", "shareable content completion handler did not respond within 5s".
Result<std::shared_ptr<const ShareableContent>> get_shareable_content(ScreenCaptureKit& sck,
                                                                      std::chrono::milliseconds wait);

// The DisplayInfo of one SCDisplay: "Display <id>", its size, its origin from CGDisplayBounds, primary when main.
DisplayInfo display_info_from_sc_display(CoreGraphics& cg, const ScDisplay& display, uint32_t display_id);

// Converts BGRA rows `stride` bytes apart into tightly packed RGBA at `dst` (width × height × 4 bytes). Refuses,
// writing nothing, a zero size, a stride below width × 4, or a source shorter than stride × height.
bool convert_bgra_to_rgba(std::span<const uint8_t> src, uint32_t width, uint32_t height, size_t stride, uint8_t* dst);

// The stream's screen output: converts each screen sample and stores it in its slot.
class StreamOutputDelegate final : public StreamOutput {
public:
    explicit StreamOutputDelegate(std::shared_ptr<codec::LatestFrameSlot> slot) : slot_(std::move(slot)) {}
    void on_sample(PixelBuffer* image, int64_t output_type) override;

private:
    std::shared_ptr<codec::LatestFrameSlot> slot_;
    std::atomic<bool> layout_warned_{false};
};

// A running capture. Destroying it stops the stream (waiting at most the completion wait) before releasing it.
class ActiveStream {
public:
    ActiveStream(std::unique_ptr<ScStream> stream, std::shared_ptr<StreamOutputDelegate> delegate,
                 std::shared_ptr<codec::LatestFrameSlot> slot, std::chrono::milliseconds stop_wait);
    ~ActiveStream();
    ActiveStream(const ActiveStream&) = delete;
    ActiveStream& operator=(const ActiveStream&) = delete;
    codec::LatestFrameSlot& slot() { return *slot_; }

private:
    std::unique_ptr<ScStream> stream_;
    std::shared_ptr<StreamOutputDelegate> delegate_;
    std::shared_ptr<codec::LatestFrameSlot> slot_;
    std::chrono::milliseconds stop_wait_;
};

// Sets up and starts a stream of the whole display at its reported size. Errors:
// "addStreamOutput:type:sampleHandlerQueue:error: {NSError}", "startCapture failed: {}",
// "startCaptureWithCompletionHandler did not respond within 5s".
Result<std::unique_ptr<ActiveStream>> start_screen_stream(const CaptureFrameworks& fw, const ScDisplay& display,
                                                          const DisplayInfo& info);

// Opens the back-end; it never fails, opening unavailable with the reason when capture is impossible.
std::unique_ptr<codec::CaptureBackend> open_screencapturekit_backend(CaptureFrameworks fw);

// Displays in the shareable content; 0 below macOS 12.3 or when the content cannot be had.
uint32_t shareable_display_count(const CaptureFrameworks& fw);

// Success when this process may capture the screen, else the version text or the permission text.
Status check_screen_capture_permission(const CaptureFrameworks& fw);

}  // namespace tarq::platform::macos
