// The remote desktop streams against their libraries alone: the WebCodecs loop body (frame → conversion → encoder
// → chunk message) against bare libx264 with the same settings, the relay loop body against bare libturbojpeg, and
// the capture-to-message latency of a paced WebCodecs stream.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "platform/standin_picture.hpp"
#include "common/base64.hpp"
#include "remote_desktop/relay.hpp"
#include "remote_desktop/wcstream.hpp"
#include "common/runtime.hpp"

namespace tarq {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 60;  // distinct stand-in frames cycled through

const std::vector<codec::CapturedFrame>& standin_frames(uint32_t w, uint32_t h) {
    static std::map<std::pair<uint32_t, uint32_t>, std::vector<codec::CapturedFrame>> cache;
    auto& frames = cache[{w, h}];
    if (frames.empty()) {
        platform::macos::PictureOverlay overlay{.pointer = std::pair{int32_t(w / 2), int32_t(h / 2)},
                                                .typed_text = "the quick brown fox jumps over the lazy dog"};
        for (int i = 0; i < kFrames; ++i) {
            codec::CapturedFrame f;
            f.width = w;
            f.height = h;
            f.rgba.resize(size_t{w} * h * 4);
            // Drawn every 4th frame apart so consecutive frames differ like a moving desktop.
            platform::macos::render_test_picture(f.rgba.data(), w, h, size_t{w} * 4, uint64_t(i) * 4, overlay);
            frames.push_back(std::move(f));
        }
    }
    return frames;
}

// Hands out the frames in a cycle, `limit` in all, then reports none and sets the stop flag.
class CyclingBackend final : public codec::CaptureBackend {
public:
    CyclingBackend(const std::vector<codec::CapturedFrame>& frames, int limit, std::shared_ptr<std::atomic<bool>> stop,
                   std::chrono::milliseconds spacing = std::chrono::milliseconds(0))
        : frames_(frames), limit_(limit), stop_(std::move(stop)), spacing_(spacing) {
        list_ = {DisplayInfo{1, "Display 1", frames[0].width, frames[0].height, 0, 0, true}};
    }
    const std::vector<DisplayInfo>& displays() const override { return list_; }
    std::optional<uint32_t> current_display() const override { return 1; }
    const std::optional<std::string>& unavailable_reason() const override { return reason_; }
    Result<bool> select_display(uint32_t) override { return false; }
    // Frames to hand out first, moved rather than copied (filled outside the timed part).
    std::deque<codec::CapturedFrame> ready;

    Result<std::optional<codec::CapturedFrame>> next_frame() override {
        if (!ready.empty()) {
            codec::CapturedFrame f = std::move(ready.front());
            ready.pop_front();
            ++served_;
            return std::optional(std::move(f));
        }
        if (served_ >= limit_) {
            stop_->store(true);
            return std::optional<codec::CapturedFrame>();
        }
        if (spacing_.count() > 0) std::this_thread::sleep_until(start_ + spacing_ * served_);
        codec::CapturedFrame f = frames_[served_ % frames_.size()];
        auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            captured.push_back(now);
        }
        ++served_;
        return std::optional(std::move(f));
    }

    std::mutex mutex;
    std::vector<Clock::time_point> captured;

private:
    const std::vector<codec::CapturedFrame>& frames_;
    std::vector<DisplayInfo> list_;
    std::optional<std::string> reason_;
    int limit_;
    int served_ = 0;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::chrono::milliseconds spacing_;
    Clock::time_point start_ = Clock::now();
};

AgentMessage chunk_message(const encode::ffmpeg::EncodedPacket& p, std::string& base64) {
    base64.clear();
    base64::encode_into(base64, p.data);
    return AgentMessage{AgentMessage::RemoteDesktopVideoChunk{"dev", "wc", p.width, p.height,
                                                              VideoCodec::H264Software, p.is_keyframe, base64,
                                                              Envelope{}}};
}

// The WebCodecs encode thread with pacing off over `state.range(1)` frames per iteration, plus the chunk messages.
void BM_WebCodecsLoopBody(benchmark::State& state) {
    const uint32_t w = static_cast<uint32_t>(state.range(0)), h = w * 9 / 16;
    const auto& frames = standin_frames(w, h);
    const int per_run = 120;
    int64_t encoded = 0;
    for (auto _ : state) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto [tx, rx] = bounded_queue::make<wcstream::WebCodecsEvent>(per_run + 8);
        wcstream::EncodeThreadInputs in;
        in.session_id = "wc";
        in.backend = std::make_unique<CyclingBackend>(frames, per_run, stop);
        in.events = std::move(tx);
        in.failure = std::make_shared<wcstream::ThreadFailureSlot>();
        in.stop = stop;
        in.capture_size = in.encode_size = in.target_size = codec::FrameSize{w, h};
        in.fps = 30;
        in.timings.pacing = false;
        std::string base64;
        base64.reserve(wcstream::kBase64Reserve);
        // The stream's side runs beside the thread, as it does in a session.
        std::thread forward([&rx, &base64, &encoded] {
            for (;;) {
                auto e = rx.try_receive();
                if (!e) {
                    if (rx.ended()) break;
                    std::this_thread::yield();
                    continue;
                }
                if (auto* p = std::get_if<encode::ffmpeg::EncodedPacket>(&*e)) {
                    benchmark::DoNotOptimize(chunk_message(*p, base64));
                    ++encoded;
                }
            }
        });
        wcstream::webcodecs_encode_thread(std::move(in));
        forward.join();
    }
    state.SetItemsProcessed(encoded);
}

// libx264 through libavcodec with the same context and options, on the same frames: conversion to YUV 4:2:0 by
// swscale (bilinear) and then the encoder, nothing else.
void BM_X264Alone(benchmark::State& state) {
    const uint32_t w = static_cast<uint32_t>(state.range(0)), h = w * 9 / 16;
    const auto& frames = standin_frames(w, h);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = int(w);
    c->height = int(h);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, 30};
    c->framerate = {30, 1};
    c->bit_rate = int64_t{capture_loop::starting_bitrate(VideoCodec::H264Software, {w, h})} * 1000;
    c->gop_size = 15;
    c->max_b_frames = 0;
    AVDictionary* opts = nullptr;
    for (auto [k, v] : {std::pair{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"rc-lookahead", "0"},
                        {"sync-lookahead", "0"}, {"threads", "auto"},
                        {"x264-params", "repeat-headers=1:keyint=15:min-keyint=15:scenecut=0"}, {"profile", "baseline"}})
        av_dict_set(&opts, k, v, 0);
    avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    SwsContext* sws = sws_getContext(int(w), int(h), AV_PIX_FMT_RGBA, int(w), int(h), AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    AVFrame* yuv = av_frame_alloc();
    yuv->format = AV_PIX_FMT_YUV420P;
    yuv->width = int(w);
    yuv->height = int(h);
    av_frame_get_buffer(yuv, 32);
    AVPacket* pkt = av_packet_alloc();
    int64_t n = 0, packets = 0;
    for (auto _ : state) {
        const auto& f = frames[n % frames.size()];
        const uint8_t* src[1] = {f.rgba.data()};
        int stride[1] = {int(w) * 4};
        av_frame_make_writable(yuv);
        sws_scale(sws, src, stride, 0, int(h), yuv->data, yuv->linesize);
        yuv->pts = n++;
        avcodec_send_frame(c, yuv);
        while (avcodec_receive_packet(c, pkt) == 0) {
            ++packets;
            av_packet_unref(pkt);
        }
    }
    state.SetItemsProcessed(n);
    av_packet_free(&pkt);
    av_frame_free(&yuv);
    sws_freeContext(sws);
    avcodec_free_context(&c);
}

// The relay loop with pacing off, every frame changed, 1280×720 target. The frames are handed over as the capture
// delivers them (moved, not copied), so only the loop's own work is timed.
void BM_RelayLoopBody(benchmark::State& state) {
    const uint32_t w = static_cast<uint32_t>(state.range(0)), h = w * 9 / 16;
    const auto& frames = standin_frames(w, h);
    const int per_run = 30;
    int64_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto cycling = std::make_unique<CyclingBackend>(frames, per_run, stop);
        for (int i = 0; i < per_run; ++i) cycling->ready.push_back(frames[i % frames.size()]);
        state.ResumeTiming();
        auto [tx, rx] = bounded_queue::make<AgentMessage>(per_run + 8);
        relay::RelayInputs in;
        in.device_id = "dev";
        in.session_id = "rs";
        in.target_width = w;
        in.target_height = h;
        in.target_fps = 30;
        in.outbound = std::move(tx);
        in.stop = stop;
        in.timings.pacing = false;
        auto backend = std::make_shared<std::unique_ptr<codec::CaptureBackend>>(std::move(cycling));
        in.open_backend = [backend](std::optional<LinuxCaptureBackend>) -> Result<std::unique_ptr<codec::CaptureBackend>> {
            return std::move(*backend);
        };
        (void)relay::relay_capture_loop(in);
        while (auto m = rx.try_receive()) sent += std::holds_alternative<AgentMessage::RemoteDesktopFrame>(m->kind);
    }
    state.SetItemsProcessed(sent);
}

// libturbojpeg alone on the same frames at the relay's default quality.
void BM_TurbojpegAlone(benchmark::State& state) {
    const uint32_t w = static_cast<uint32_t>(state.range(0)), h = w * 9 / 16;
    const auto& frames = standin_frames(w, h);
    tjhandle tj = tjInitCompress();
    unsigned char* buf = tjAlloc(int(relay::kJpegReserve));
    unsigned long cap = relay::kJpegReserve;
    int64_t n = 0;
    for (auto _ : state) {
        const auto& f = frames[n++ % frames.size()];
        unsigned long size = cap;
        tjCompress2(tj, f.rgba.data(), int(w), int(w) * 4, int(h), TJPF_RGBX, &buf, &size, TJSAMP_420,
                    relay::kDefaultQuality, 0);
        cap = std::max(cap, size);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(n);
    tjFree(buf);
    tjDestroy(tj);
}

// The relay's change hash on frames not in cache: it reads one byte of every cache line of the picture.
void BM_ChangeHash(benchmark::State& state) {
    const uint32_t w = static_cast<uint32_t>(state.range(0)), h = w * 9 / 16;
    const auto& frames = standin_frames(w, h);
    int64_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(relay::change_hash(frames[n++ % frames.size()].rgba));
    state.SetItemsProcessed(n);
}

// A paced WebCodecs stream at 30 fps: from the frame's capture to its chunk message entering the outbound queue.
void BM_WebCodecsLatency720p(benchmark::State& state) {
    const auto& frames = standin_frames(1280, 720);
    auto rt = runtime::Runtime::build(2).value();
    std::vector<double> ms;
    for (auto _ : state) {
        const int count = 150;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto backend = std::make_shared<CyclingBackend>(frames, count, stop, std::chrono::milliseconds(33));
        auto [tx, rx] = bounded_queue::make<AgentMessage>(64);
        wcstream::WebCodecsInputs in;
        in.device_id = "dev";
        in.session_id = "wc";
        in.outbound = std::move(tx);
        in.stop = stop;
        in.target_fps = 30;
        struct Forward final : codec::CaptureBackend {
            std::shared_ptr<CyclingBackend> b;
            const std::vector<DisplayInfo>& displays() const override { return b->displays(); }
            std::optional<uint32_t> current_display() const override { return 1; }
            const std::optional<std::string>& unavailable_reason() const override { return b->unavailable_reason(); }
            Result<bool> select_display(uint32_t id) override { return b->select_display(id); }
            Result<std::optional<codec::CapturedFrame>> next_frame() override { return b->next_frame(); }
        };
        in.open_backend = [backend](std::optional<LinuxCaptureBackend>) -> Result<std::unique_ptr<codec::CaptureBackend>> {
            auto f = std::make_unique<Forward>();
            f->b = backend;
            return std::unique_ptr<codec::CaptureBackend>(std::move(f));
        };
        std::vector<Clock::time_point> arrived;
        std::atomic<bool> finished{false};
        std::thread consumer([&] {
            while (!finished) {
                if (auto m = rx.try_receive()) {
                    if (std::holds_alternative<AgentMessage::RemoteDesktopVideoChunk>(m->kind))
                        arrived.push_back(Clock::now());
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
        (void)rt->block_on([&]() -> boost::asio::awaitable<Status> {
            auto streaming = wcstream::run_webcodecs_stream(std::move(in));
            co_return co_await std::move(streaming);
        }());
        finished = true;
        consumer.join();
        std::lock_guard lock(backend->mutex);
        for (size_t i = 0; i < std::min(arrived.size(), backend->captured.size()); ++i)
            ms.push_back(std::chrono::duration<double, std::milli>(arrived[i] - backend->captured[i]).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        state.counters["frames"] = double(ms.size());
    }
}

BENCHMARK(BM_WebCodecsLoopBody)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_X264Alone)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayLoopBody)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangeHash)->Arg(1280)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TurbojpegAlone)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebCodecsLatency720p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarq

BENCHMARK_MAIN();
