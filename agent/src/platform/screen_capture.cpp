#include "platform/screen_capture.hpp"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "logging/logging.hpp"
#include "platform/macos.hpp"
#include "platform/log_target.hpp"

namespace tarq::platform::macos {
namespace {

constexpr std::string_view kStartFailedPrefix = "ScreenCaptureKit failed to start: ";

// Eight little-endian BGRA pixels (GCC and Clang vector extension).
typedef uint32_t U32x8 __attribute__((vector_size(64)));

// A reply that a framework completion handler sends at most once, however often it is called; a reply after the
// waiter gave up is dropped with the shared state.
template <class T>
class OneShot {
public:
    std::function<void(T)> sender() const {
        return [state = state_](T value) {
            {
                std::lock_guard lock(state->mutex);
                if (state->sent) return;
                state->sent = true;
                state->value = std::move(value);
            }
            state->cv.notify_all();
        };
    }
    std::optional<T> wait(std::chrono::milliseconds limit) const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, limit, [&] { return state_->value.has_value(); });
        return std::exchange(state_->value, std::nullopt);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<T> value;
        bool sent = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

using Completion = std::optional<std::string>;  // none: success; else the error's description

bool version_gate_passes() { return screencapturekit_available(macos_version()); }

int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);  // toward zero
}

std::vector<DisplayInfo> build_display_list(CoreGraphics& cg, const ShareableContent& content) {
    std::vector<DisplayInfo> out;
    out.reserve(content.displays.size());
    for (const auto& d : content.displays) out.push_back(display_info_from_sc_display(cg, d, d.display_id));
    return out;
}

class ScreenCaptureKitBackend final : public codec::CaptureBackend {
public:
    explicit ScreenCaptureKitBackend(CaptureFrameworks fw) : fw_(std::move(fw)) {}

    void open() {
        if (!version_gate_passes()) {
            TARQ_WARN(kTarget, kScreenCaptureVersionText);
            reason_ = std::string(kScreenCaptureVersionText);
            return;
        }
        auto content = get_shareable_content(*fw_.screencapturekit, fw_.timings.completion_wait);
        if (!content) {
            TARQ_WARN(kTarget, "ScreenCaptureKit shareable-content probe failed", {"reason", content.error().chain_text()});
            reason_ = std::string(kScreenRecordingPermissionText);
            return;
        }
        const auto& displays = (*content)->displays;
        if (displays.empty()) {
            TARQ_WARN(kTarget, "SCShareableContent reported zero displays");
            reason_ = std::string(kScreenRecordingPermissionText);
            return;
        }
        uint32_t main = fw_.core_graphics->main_display_id();
        auto listed = build_display_list(*fw_.core_graphics, **content);
        const ScDisplay* chosen = &displays.front();
        for (const auto& d : displays)
            if (d.display_id == main) {
                chosen = &d;
                break;
            }
        auto info = display_info_from_sc_display(*fw_.core_graphics, *chosen, chosen->display_id);
        auto stream = start_screen_stream(fw_, *chosen, info);
        if (!stream) {
            std::string reason = std::string(kStartFailedPrefix) + stream.error().chain_text();
            TARQ_WARN(kTarget, reason);
            reason_ = std::move(reason);
            return;
        }
        displays_ = std::move(listed);
        current_ = chosen->display_id;
        stream_ = std::move(*stream);
    }

    const std::vector<DisplayInfo>& displays() const override { return displays_; }
    std::optional<uint32_t> current_display() const override { return current_; }
    const std::optional<std::string>& unavailable_reason() const override { return reason_; }

    Result<bool> select_display(uint32_t id) override {
        if (current_ == id) return false;
        auto content = get_shareable_content(*fw_.screencapturekit, fw_.timings.completion_wait);
        if (!content) return std::move(content).error();
        const ScDisplay* found = nullptr;
        for (const auto& d : (*content)->displays)
            if (d.display_id == id) {
                found = &d;
                break;
            }
        if (found == nullptr) return false;
        auto info = display_info_from_sc_display(*fw_.core_graphics, *found, id);
        auto stream = start_screen_stream(fw_, *found, info);
        if (!stream) return std::move(stream).error();
        stream_ = std::move(*stream);  // the old stream is stopped and released here
        current_ = id;
        displays_ = build_display_list(*fw_.core_graphics, **content);
        reason_.reset();
        return true;
    }

    Result<std::optional<codec::CapturedFrame>> next_frame() override {
        if (!stream_) {
            std::this_thread::sleep_for(fw_.timings.idle_wait);
            return std::optional<codec::CapturedFrame>();
        }
        return stream_->slot().wait_and_take(fw_.timings.frame_wait);
    }

    void recycle(codec::CapturedFrame frame) override {
        if (stream_) stream_->slot().recycle(std::move(frame.rgba));
    }

private:
    CaptureFrameworks fw_;
    std::vector<DisplayInfo> displays_;
    std::optional<std::string> reason_;
    std::optional<uint32_t> current_;
    std::unique_ptr<ActiveStream> stream_;
};

}  // namespace

CaptureFrameworks CaptureFrameworks::process() {
    return {macos::screencapturekit(), macos::core_graphics(), {}};
}

Result<std::shared_ptr<const ShareableContent>> get_shareable_content(ScreenCaptureKit& sck,
                                                                      std::chrono::milliseconds wait) {
    using Reply = Result<std::shared_ptr<const ShareableContent>>;
    OneShot<Reply> reply;
    sck.get_shareable_content([send = reply.sender()](std::shared_ptr<const ShareableContent> content,
                                                      std::optional<std::string> error) {
        if (error) return send(Error(std::move(*error)));
        if (!content) return send(Error("SCShareableContent returned no content"));
        send(std::move(content));
    });
    auto got = reply.wait(wait);
    if (!got) return Error("shareable content completion handler did not respond within 5s", ErrorKind::timed_out);
    return std::move(*got);
}

DisplayInfo display_info_from_sc_display(CoreGraphics& cg, const ScDisplay& display, uint32_t display_id) {
    auto bounds = cg.display_bounds(display_id);
    return DisplayInfo{.id = display_id,
                       .name = "Display " + std::to_string(display_id),
                       .width = display.width,
                       .height = display.height,
                       .x = saturate_i32(bounds.x),
                       .y = saturate_i32(bounds.y),
                       .is_primary = cg.main_display_id() == display_id};
}

bool convert_bgra_to_rgba(std::span<const uint8_t> src, uint32_t width, uint32_t height, size_t stride,
                          uint8_t* dst) {
    if (width == 0 || height == 0) return false;
    const size_t row_bytes = size_t(width) * 4;
    size_t needed = 0;
    if (stride < row_bytes || __builtin_mul_overflow(stride, size_t(height), &needed) || src.size() < needed)
        return false;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* in = src.data() + y * stride;
        uint8_t* out = dst + y * row_bytes;
        size_t x = 0;
        // Eight pixels at a time as 32-bit lanes: B and R trade places, G and A stay. Plain lane masks and
        // shifts, so SSE2 and NEON both run it without a byte shuffle.
        for (; x + 16 <= width; x += 16) {
            U32x8 v;
            std::memcpy(&v, in + x * 4, sizeof v);
            v = (v & 0xFF00FF00u) | (((v << 16) | (v >> 16)) & 0x00FF00FFu);
            std::memcpy(out + x * 4, &v, sizeof v);
        }
        for (; x < width; ++x) {
            uint32_t v;
            std::memcpy(&v, in + x * 4, 4);
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
            std::memcpy(out + x * 4, &v, 4);
        }
    }
    return true;
}

void StreamOutputDelegate::on_sample(PixelBuffer* image, int64_t output_type) {
    if (output_type != kScStreamOutputTypeScreen || image == nullptr) return;
    if (!image->lock_read_only()) return;
    uint32_t width = image->width(), height = image->height();
    const uint8_t* base = image->base_address();
    if (width == 0 || height == 0 || base == nullptr) {
        image->unlock();
        return;
    }
    codec::CapturedFrame frame{.rgba = slot_->buffer_for(size_t(width) * 4 * height), .width = width, .height = height};
    bool converted = convert_bgra_to_rgba({base, image->data_size()}, width, height, image->bytes_per_row(),
                                          frame.rgba.data());
    if (!converted) {
        image->unlock();
        slot_->recycle(std::move(frame.rgba));
        if (!layout_warned_.exchange(true))
            TARQ_WARN(kTarget, "captured sample has an inconsistent layout; dropping such samples", {"width", width},
                      {"height", height}, {"bytes_per_row", image->bytes_per_row()},
                      {"data_size", image->data_size()});
        return;
    }
    frame.captured_at = std::chrono::system_clock::now();
    image->unlock();
    slot_->store(std::move(frame));
}

ActiveStream::ActiveStream(std::unique_ptr<ScStream> stream, std::shared_ptr<StreamOutputDelegate> delegate,
                           std::shared_ptr<codec::LatestFrameSlot> slot, std::chrono::milliseconds stop_wait)
    : stream_(std::move(stream)), delegate_(std::move(delegate)), slot_(std::move(slot)), stop_wait_(stop_wait) {}

ActiveStream::~ActiveStream() {
    // Released without a stop, a stream could go on delivering into a delegate that is going away.
    OneShot<Completion> reply;
    stream_->stop_capture(reply.sender());
    auto got = reply.wait(stop_wait_);
    if (!got)
        TARQ_WARN(kTarget, "ScreenCaptureKit stream did not confirm its stop", {"waited_ms", stop_wait_.count()});
    else if (*got)
        TARQ_WARN(kTarget, "ScreenCaptureKit stream failed to stop", {"reason", **got});
}

Result<std::unique_ptr<ActiveStream>> start_screen_stream(const CaptureFrameworks& fw, const ScDisplay& display,
                                                          const DisplayInfo& info) {
    StreamConfiguration config{.width = info.width, .height = info.height};
    auto slot = std::make_shared<codec::LatestFrameSlot>();
    auto delegate = std::make_shared<StreamOutputDelegate>(slot);
    auto stream = fw.screencapturekit->create_stream(display, config);
    if (!stream) return Error("SCStream initWithFilter:configuration:delegate: returned nil");
    if (auto added = stream->add_stream_output(delegate, kScStreamOutputTypeScreen); !added)
        return Error("addStreamOutput:type:sampleHandlerQueue:error: " + added.error().chain_text());
    OneShot<Completion> reply;
    stream->start_capture(reply.sender());
    auto got = reply.wait(fw.timings.completion_wait);
    if (!got) {
        // A start that completes late must not leave a stream running that nobody holds.
        stream->stop_capture([](const Completion&) {});
        return Error("startCaptureWithCompletionHandler did not respond within 5s", ErrorKind::timed_out);
    }
    if (*got) return Error("startCapture failed: " + **got);
    return std::make_unique<ActiveStream>(std::move(stream), std::move(delegate), std::move(slot),
                                          fw.timings.completion_wait);
}

std::unique_ptr<codec::CaptureBackend> open_screencapturekit_backend(CaptureFrameworks fw) {
    auto backend = std::make_unique<ScreenCaptureKitBackend>(std::move(fw));
    backend->open();
    return backend;
}

uint32_t shareable_display_count(const CaptureFrameworks& fw) {
    if (!version_gate_passes()) return 0;
    auto content = get_shareable_content(*fw.screencapturekit, fw.timings.completion_wait);
    return content ? static_cast<uint32_t>((*content)->displays.size()) : 0;
}

Status check_screen_capture_permission(const CaptureFrameworks& fw) {
    auto version = macos_version();
    if (!screencapturekit_available(version)) return Error(std::string(kScreenCaptureVersionText));
    if (version->major >= 15) {
        auto preflight = fw.core_graphics->preflight_screen_capture_access();
        if (!preflight) {
            TARQ_WARN(kTarget, "macOS >= 15.0 but CGPreflightScreenCaptureAccess symbol not found; falling back to "
                               "SCShareableContent probe");
        } else if (!*preflight) {
            request_screen_capture_access();  // once per process
            return Error(std::string(kScreenRecordingPermissionText));
        }
    }
    auto content = get_shareable_content(*fw.screencapturekit, fw.timings.completion_wait);
    if (!content) {
        TARQ_WARN(kTarget, "ScreenCaptureKit capability probe failed", {"reason", content.error().chain_text()});
        return Error(std::string(kScreenRecordingPermissionText));
    }
    if ((*content)->displays.empty()) {
        TARQ_WARN(kTarget, "ScreenCaptureKit capability probe reported zero displays");
        return Error(std::string(kScreenRecordingPermissionText));
    }
    return {};
}

}  // namespace tarq::platform::macos

namespace tarq::codec {

Result<std::unique_ptr<CaptureBackend>> open_capture_backend(std::optional<LinuxCaptureBackend>) {
    return platform::macos::open_screencapturekit_backend(platform::macos::CaptureFrameworks::process());
}

}  // namespace tarq::codec
