#include "remote_desktop/codec.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>


namespace tarq::codec {

void LatestFrameSlot::store(CapturedFrame frame) {
    {
        std::lock_guard lock(mutex_);
        if (frame_) keep_locked(std::move(frame_->rgba));
        frame_ = std::move(frame);
    }
    stored_.notify_one();
}

std::vector<uint8_t> LatestFrameSlot::buffer_for(size_t bytes) {
    std::vector<uint8_t> buffer;
    {
        std::lock_guard lock(mutex_);
        // The last kept buffer was used most recently, so it is the likeliest to be still in cache.
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    buffer.resize(bytes);  // a kept buffer of the same size is left as it is
    return buffer;
}

void LatestFrameSlot::recycle(std::vector<uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    keep_locked(std::move(buffer));
}

void LatestFrameSlot::keep_locked(std::vector<uint8_t> buffer) {
    if (buffer.capacity() == 0 || spare_.size() >= kSpareBuffers) return;  // freed on return
    spare_.push_back(std::move(buffer));
}

std::optional<CapturedFrame> LatestFrameSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frame_, std::nullopt);
}

std::optional<CapturedFrame> LatestFrameSlot::wait_and_take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate looks into the slot under the lock, so a store between look and wait is never missed.
    stored_.wait_for(lock, limit, [&] { return frame_.has_value(); });
    return std::exchange(frame_, std::nullopt);
}

std::chrono::milliseconds frame_interval(uint32_t fps) { return std::chrono::milliseconds(1000 / std::max(fps, 1u)); }

void sleep_until_frame_due(std::chrono::steady_clock::time_point iteration_start, std::chrono::nanoseconds interval) {
    auto elapsed = std::chrono::steady_clock::now() - iteration_start;
    if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
    if (interval <= elapsed) return;
    // Any nanosecond count fits a 64-bit time_t in seconds, so one timespec always holds the whole remainder.
    static_assert(sizeof(time_t) >= 8);
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(interval - elapsed).count();
    timespec want{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    timespec rest{};
    while (::nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}

// BT.709 luma in 1/256 units below 13 on the 0-255 scale.
bool dark_pixel(const uint8_t* p) { return 54u * p[0] + 183u * p[1] + 19u * p[2] < 3328u; }

}  // namespace

bool DarkFrameDetector::is_dark(const CapturedFrame& frame) {
    uint64_t pixels = uint64_t(frame.width) * frame.height;
    if (pixels == 0 || pixels > kU64Max / 4 || frame.rgba.size() < pixels * 4) return false;
    uint64_t step = std::max<uint64_t>(pixels / 4096, 1);
    uint64_t samples = (pixels + step - 1) / step;
    if (samples < 64) return false;
    uint64_t dark = 0;
    const uint8_t* base = frame.rgba.data();
    for (uint64_t k = 0; k < samples; ++k) dark += dark_pixel(base + k * step * 4);
    return saturating_mul(dark, 1000) >= saturating_mul(samples, 995);
}

DarkFrameTransition DarkFrameDetector::observe(const CapturedFrame& frame) {
    if (is_dark(frame)) {
        if (consecutive_dark_ < std::numeric_limits<uint32_t>::max()) ++consecutive_dark_;
        if (dark_) return DarkFrameTransition::Unchanged;
        if (consecutive_dark_ >= threshold_) {
            dark_ = true;
            return DarkFrameTransition::BecameDark;
        }
        return DarkFrameTransition::Unchanged;
    }
    consecutive_dark_ = 0;
    if (dark_) {
        dark_ = false;
        return DarkFrameTransition::Recovered;
    }
    return DarkFrameTransition::Unchanged;
}

FrameSize fit_encode_dimensions(FrameSize target, FrameSize capture) {
    const uint32_t tw = target.width, th = target.height, cw = capture.width, ch = capture.height;
    uint32_t w = tw;
    uint32_t h = th;
    if (cw != 0 && ch != 0) {
        if (tw == 0 || th == 0) {
            w = cw;
            h = ch;
        } else {
            double scale = std::min({static_cast<double>(tw) / cw, static_cast<double>(th) / ch, 1.0});
            w = static_cast<uint32_t>(std::floor(cw * scale));
            h = static_cast<uint32_t>(std::floor(ch * scale));
        }
    }
    w = std::max<uint32_t>(w, 2) & ~1u;
    h = std::max<uint32_t>(h, 2) & ~1u;
    return FrameSize{w, h};
}

}  // namespace tarq::codec
