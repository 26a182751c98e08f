// The capture path's per-frame costs: BGRA->RGBA conversion of a 1920x1080 sample beside a plain memcpy of the same
// bytes (goal: within 2x), the whole screen-output step (allocation, conversion, slot store), the dark-frame check
// (goal: under 0.1 ms) and the stand-in display's frame production at 1280x720 (goal: under 2 ms).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/screen_capture.hpp"
#include "platform/standin_picture.hpp"
#include "remote_desktop/codec.hpp"

namespace {

using namespace tarq;

constexpr uint32_t kW = 1920, kH = 1080;

std::vector<uint8_t> sample_bytes(size_t stride) {
    std::vector<uint8_t> src(stride * kH);
    tarq::platform::macos::render_test_picture(src.data(), kW, kH, stride, 17, {});
    return src;
}

void BM_Memcpy1080p(benchmark::State& state) {
    auto src = sample_bytes(size_t(kW) * 4);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMicrosecond);

// Arg: bytes of padding at the end of each source row (macOS pixel buffers usually carry some).
void BM_BgraToRgba1080p(benchmark::State& state) {
    size_t stride = size_t(kW) * 4 + size_t(state.range(0));
    auto src = sample_bytes(stride);
    std::vector<uint8_t> dst(size_t(kW) * kH * 4);
    for (auto _ : state) {
        bool ok = platform::macos::convert_bgra_to_rgba(src, kW, kH, stride, dst.data());
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}
BENCHMARK(BM_BgraToRgba1080p)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

// What the stream's screen output does per sample: a fresh frame buffer, the conversion and the slot store.
class BenchPixelBuffer final : public platform::macos::PixelBuffer {
public:
    explicit BenchPixelBuffer(size_t stride) : stride_(stride), bytes_(sample_bytes(stride)) {}
    bool lock_read_only() override { return true; }
    void unlock() override {}
    uint32_t width() const override { return kW; }
    uint32_t height() const override { return kH; }
    size_t bytes_per_row() const override { return stride_; }
    size_t data_size() const override { return bytes_.size(); }
    const uint8_t* base_address() const override { return bytes_.data(); }

private:
    size_t stride_;
    std::vector<uint8_t> bytes_;
};

void BM_SampleToSlot1080p(benchmark::State& state) {
    BenchPixelBuffer sample(size_t(kW) * 4 + 64);
    auto slot = std::make_shared<codec::LatestFrameSlot>();
    platform::macos::StreamOutputDelegate delegate(slot);
    for (auto _ : state) {
        delegate.on_sample(&sample, platform::macos::kScStreamOutputTypeScreen);
        auto frame = slot->take();
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_SampleToSlot1080p)->Unit(benchmark::kMicrosecond);

// Arg 0: a picture (the detector stops early never; it always reads every sample); 1: a black frame.
void BM_DarkFrameCheck1080p(benchmark::State& state) {
    codec::CapturedFrame frame{.rgba = std::vector<uint8_t>(size_t(kW) * kH * 4), .width = kW, .height = kH};
    if (state.range(0) == 0)
        tarq::platform::macos::render_test_picture(frame.rgba.data(), kW, kH, size_t(kW) * 4, 3, {});
    codec::DarkFrameDetector detector;
    for (auto _ : state) benchmark::DoNotOptimize(detector.observe(frame));
}
BENCHMARK(BM_DarkFrameCheck1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StandInFrame720p(benchmark::State& state) {
    const uint32_t w = 1280, h = 720;
    const size_t stride = size_t(w) * 4 + 64;
    std::vector<uint8_t> buffer(stride * h);
    platform::macos::PictureOverlay overlay{.pointer = std::pair{640, 360},
                                            .typed_text = "the quick brown fox jumps over the lazy dog 0123456789"};
    uint64_t n = 0;
    for (auto _ : state) {
        platform::macos::render_test_picture(buffer.data(), w, h, stride, n++, overlay);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StandInFrame720p)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
