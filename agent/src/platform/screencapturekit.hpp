// The seam to ScreenCaptureKit, CoreMedia and CoreVideo as the capture back-end uses them: the shareable content
// with its displays, one stream per display with a screen output, and the pixel buffers of delivered samples.
// Completion handlers and sample deliveries run on framework threads; a completion handler may be called late,
// twice or never. On this platform the stand-in desktop answers (standin_desktop.hpp); tests script their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarq/error.hpp"

namespace tarq::platform::macos {

// One SCDisplay of the shareable content.
struct ScDisplay {
    uint32_t display_id = 0;
    uint32_t width = 0;   // points, as ScreenCaptureKit reports them
    uint32_t height = 0;
};

// SCShareableContent: only its displays are used.
struct ShareableContent {
    std::vector<ScDisplay> displays;
};

// A locked-or-lockable CVPixelBuffer of a delivered sample.
class PixelBuffer {
public:
    virtual ~PixelBuffer() = default;
    // CVPixelBufferLockBaseAddress read-only; false when locking fails.
    virtual bool lock_read_only() = 0;
    virtual void unlock() = 0;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    virtual size_t bytes_per_row() const = 0;
    // CVPixelBufferGetDataSize: the bytes readable from the base address.
    virtual size_t data_size() const = 0;
    // Null when the buffer has no base address (or is not locked).
    virtual const uint8_t* base_address() const = 0;
};

// The stream's screen output (`stream:didOutputSampleBuffer:ofType:`); `image` is null for a sample without one.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void on_sample(PixelBuffer* image, int64_t output_type) = 0;
};

inline constexpr int64_t kScStreamOutputTypeScreen = 0;
inline constexpr uint32_t kPixelFormatBgra = 0x42475241;  // 'BGRA'

// SCStreamConfiguration as the back-end fills it.
struct StreamConfiguration {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixel_format = kPixelFormatBgra;
    bool shows_cursor = false;
    uint32_t queue_depth = 3;
    int64_t min_frame_interval_value = 1;  // CMTimeMake(1, 30)
    int32_t min_frame_interval_timescale = 30;
};

// An SCStream over a whole display. Releasing it without a stop is allowed; the back-end always stops first.
class ScStream {
public:
    virtual ~ScStream() = default;
    // addStreamOutput:type:sampleHandlerQueue:error:; the error is the returned NSError's debug text.
    virtual Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, int64_t type) = 0;
    // startCaptureWithCompletionHandler: / stopCaptureWithCompletionHandler:; the handler gets none or the error's
    // localizedDescription.
    virtual void start_capture(std::function<void(std::optional<std::string>)> completion) = 0;
    virtual void stop_capture(std::function<void(std::optional<std::string>)> completion) = 0;
};

class ScreenCaptureKit {
public:
    virtual ~ScreenCaptureKit() = default;
    // getShareableContentWithCompletionHandler:; the handler gets the content, or the error's localizedDescription
    // (and a content of none with no error stands for nil content).
    using ContentReply = std::function<void(std::shared_ptr<const ShareableContent>, std::optional<std::string>)>;
    virtual void get_shareable_content(ContentReply completion) = 0;
    // SCContentFilter initWithDisplay:excludingWindows:@[] and SCStream initWithFilter:configuration:delegate:nil.
    virtual std::unique_ptr<ScStream> create_stream(const ScDisplay& display, const StreamConfiguration& config) = 0;
};

// This process's ScreenCaptureKit.
std::shared_ptr<ScreenCaptureKit> screencapturekit();

}  // namespace tarq::platform::macos
