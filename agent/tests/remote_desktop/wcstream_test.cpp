#include "remote_desktop/wcstream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "scripted_backend.hpp"
#include "common/base64.hpp"
#include "common/runtime.hpp"
#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"
#include "testing/test_logging.hpp"

namespace tarq::wcstream {
namespace {

using namespace std::chrono_literals;
using encode::ffmpeg::EncodedPacket;
using testing_rd::display;
using testing_rd::of_kind;
using testing_rd::ScriptedBackend;
using testing_rd::solid_frame;
using Chunk = AgentMessage::RemoteDesktopVideoChunk;
using Diag = AgentMessage::RemoteDesktopDiagnostic;

size_t log_mark() { return logbuf::log_ring().entries().size(); }
std::vector<std::string> lines_with(size_t from, std::string_view text) {
    auto entries = logbuf::log_ring().entries();
    std::vector<std::string> out;
    for (size_t i = from; i < entries.size(); ++i)
        if (entries[i].line.find(text) != std::string::npos) out.push_back(entries[i].line);
    return out;
}

class EmptyRegistry final : public encode::ffmpeg::EncoderRegistry {
public:
    const AVCodec* find_by_name(std::string_view) const override { return nullptr; }
    const AVCodec* find_by_id(int) const override { return nullptr; }
};

std::vector<uint8_t> unbase64(const std::string& text) {
    auto bytes = base64::decode(text);
    if (!bytes.ok()) return {};
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// Decodes the chunks in order with libavcodec's H.264 decoder; gives the size of each decoded picture.
std::vector<std::pair<int, int>> decode_all(const std::vector<Chunk>& chunks) {
    std::vector<std::pair<int, int>> sizes;
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(ctx, nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    for (const auto& c : chunks) {
        auto bytes = unbase64(c.data_base64);
        av_new_packet(packet, static_cast<int>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), packet->data);
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(ctx, frame) == 0) sizes.emplace_back(frame->width, frame->height);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return sizes;
}

TEST(WebCodecsSettings, RatesAndBitrates) {
    EXPECT_EQ(effective_fps(0), 1u);
    EXPECT_EQ(effective_fps(75), 60u);
    EXPECT_EQ(effective_fps(30), 30u);
    EXPECT_EQ(codec::frame_interval(30), 33ms);
    EXPECT_EQ(codec::frame_interval(60), 16ms);
    EXPECT_EQ(capture_loop::starting_bitrate(VideoCodec::H264Software, {1920, 1080}), 4000u);
    EXPECT_EQ(capture_loop::starting_bitrate(VideoCodec::H264Software, {1918, 1080}), 2000u);
    EXPECT_EQ(capture_loop::starting_bitrate(VideoCodec::H264Hardware, {2560, 1440}), 2500u);
    EXPECT_EQ(capture_loop::starting_bitrate(VideoCodec::H265Hardware, {1280, 720}), 1000u);
    EXPECT_EQ(capture_loop::starting_bitrate(VideoCodec::Vp9, {640, 480}), 2500u);
    EXPECT_EQ(capture_loop::starting_bitrate(VideoCodec::Av1, {3840, 2160}), 1200u);
}

// The encode thread alone against a scripted back-end, with room for every event.
struct ThreadRun {
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<ThreadFailureSlot> failure = std::make_shared<ThreadFailureSlot>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<LatestValue<uint32_t>> selection = std::make_shared<LatestValue<uint32_t>>();
    EncodeThreadInputs in;
    std::vector<WebCodecsEvent> events;

    ThreadRun(uint32_t cw, uint32_t ch, uint32_t tw, uint32_t th) {
        testing::install_test_logging("debug");
        backend->list = {display(1, cw, ch), display(2, 320, 240)};
        backend->stop_when_done = stop;
        in.session_id = "wc-1";
        in.failure = failure;
        in.stop = stop;
        in.display_selection = selection;
        in.capture_size = {cw, ch};
        in.target_size = {tw, th};
        in.encode_size = codec::fit_encode_dimensions(in.target_size, in.capture_size);
        in.fps = 30;
        in.timings.pacing = false;
    }
    void run() {
        auto [tx, rx] = bounded_queue::make<WebCodecsEvent>(10000);
        in.events = std::move(tx);
        struct Forward final : codec::CaptureBackend {
            explicit Forward(std::shared_ptr<ScriptedBackend> b) : b(std::move(b)) {}
            std::shared_ptr<ScriptedBackend> b;
            const std::vector<DisplayInfo>& displays() const override { return b->displays(); }
            std::optional<uint32_t> current_display() const override { return b->current_display(); }
            const std::optional<std::string>& unavailable_reason() const override { return b->unavailable_reason(); }
            Result<bool> select_display(uint32_t id) override { return b->select_display(id); }
            Result<std::optional<codec::CapturedFrame>> next_frame() override { return b->next_frame(); }
        };
        in.backend = std::make_unique<Forward>(backend);
        webcodecs_encode_thread(std::move(in));
        while (auto e = rx.try_receive()) events.push_back(std::move(*e));
    }
    std::vector<EncodedPacket> packets() const {
        std::vector<EncodedPacket> out;
        for (const auto& e : events)
            if (auto* p = std::get_if<EncodedPacket>(&e)) out.push_back(*p);
        return out;
    }
    std::vector<Diagnostic> diagnostics() const {
        std::vector<Diagnostic> out;
        for (const auto& e : events)
            if (auto* d = std::get_if<Diagnostic>(&e)) out.push_back(*d);
        return out;
    }
    void frames(int n, uint32_t w, uint32_t h) {
        for (int i = 0; i < n; ++i)
            backend->script.push_back(std::optional(solid_frame(w, h, static_cast<uint8_t>(60 + i))));
    }
};

TEST(WebCodecsEncodeThread, CaptureResizeReopensTheEncoder) {
    ThreadRun t(1440, 900, 1920, 1080);
    t.frames(2, 1440, 900);
    t.frames(2, 2880, 1800);
    size_t mark = log_mark();
    t.run();
    auto diags = t.diagnostics();
    ASSERT_EQ(diags.size(), 2u);
    EXPECT_EQ(diags[0].code, "wc_encoder_opened");
    EXPECT_EQ(diags[0].message, "WebCodecs encoder opened: capture 1440x900 → encode 1440x900 @ 30 fps");
    EXPECT_EQ(diags[1].code, "wc_encoder_resized");
    EXPECT_EQ(diags[1].severity, "info");
    EXPECT_EQ(diags[1].message, "WebCodecs encoder reopened after capture resize: 2880x1800 → 1728x1080");
    auto packets = t.packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_TRUE(packets[0].is_keyframe);
    EXPECT_EQ(packets[1].width, 1440u);
    EXPECT_EQ(packets[2].width, 1728u);
    EXPECT_EQ(packets[2].height, 1080u);
    EXPECT_TRUE(packets[2].is_keyframe);
    EXPECT_EQ(lines_with(mark, "capture dimensions changed; reopening WebCodecs encoder").size(), 1u);
    EXPECT_EQ(lines_with(mark, "bitrate_kbps: 2000").size(), 1u);  // the first configuration's debug line
    EXPECT_FALSE(t.failure->take());
}

TEST(WebCodecsEncodeThread, DisplaySwitchReopensAtTheNewSize) {
    ThreadRun t(640, 360, 1280, 720);
    t.backend->on_select = [](uint32_t id) -> Result<bool> { return id == 2; };
    t.frames(1, 640, 360);
    t.frames(2, 320, 240);
    t.backend->on_next_frame = [sel = t.selection](int n) {
        if (n == 1) sel->put(2);
    };
    size_t mark = log_mark();
    t.run();
    auto packets = t.packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[1].width, 320u);
    EXPECT_TRUE(packets[1].is_keyframe);
    EXPECT_EQ(t.diagnostics().size(), 1u);  // no resize: the switch already reopened
    EXPECT_EQ(lines_with(mark, "reopening WebCodecs encoder for display switch").size(), 1u);
    auto switched = lines_with(mark, "switched WebCodecs capture to new display");
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_NE(switched[0].find("width=320 height=240"), std::string::npos) << switched[0];
}

TEST(WebCodecsEncodeThread, FailingSwitchGivesUpAfterItsWindowAndANewSelectionRestartsIt) {
    ThreadRun t(64, 64, 1280, 720);
    t.in.timings.switch_window = 300ms;
    t.in.timings.switch_retry = 20ms;
    t.backend->stop_when_done = nullptr;
    t.backend->on_select = [](uint32_t) -> Result<bool> { return Error("no stream").context("starting capture"); };
    auto started = std::chrono::steady_clock::now();
    auto reselected = std::make_shared<bool>(false);
    t.backend->on_next_frame = [sel = t.selection, stop = t.stop, started, reselected](int n) {
        if (n == 1) sel->put(2);
        auto age = std::chrono::steady_clock::now() - started;
        if (age > 80ms && !*reselected) {
            *reselected = true;
            sel->put(3);  // restarts the window: nothing gives up at 300 ms
        }
        if (age > 900ms) stop->store(true);
    };
    size_t mark = log_mark();
    t.run();
    auto diags = t.diagnostics();
    ASSERT_EQ(diags.size(), 2u);
    EXPECT_EQ(diags[1].code, "display_switch_failed");
    EXPECT_EQ(diags[1].severity, "warning");
    EXPECT_EQ(diags[1].message, "Could not switch to the selected monitor: starting capture: no stream");
    auto gave_up = lines_with(mark, "giving up on display switch after retry window elapsed");
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_NE(gave_up[0].find("display_id=3"), std::string::npos);
    EXPECT_GE(lines_with(mark, "failed to switch capture display; will retry").size(), 2u);
}

TEST(WebCodecsEncodeThread, StopEndsQuietlyAndAFailedOpenFillsTheSlot) {
    ThreadRun t(64, 64, 64, 64);
    t.stop->store(true);
    t.frames(3, 64, 64);
    t.run();
    EXPECT_EQ(t.packets().size(), 0u);
    EXPECT_EQ(t.diagnostics().size(), 1u);  // only the opening notice
    EXPECT_EQ(t.backend->frames_asked.load(), 0);
    EXPECT_FALSE(t.failure->take());

    ThreadRun f(64, 64, 64, 64);
    EmptyRegistry none;
    f.in.registry = &none;
    size_t mark = log_mark();
    f.run();
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(f.failure->take(), "encoder libx264 (id H264) not available");
    EXPECT_EQ(lines_with(mark, "opening WebCodecs encoder failed").size(), 1u);
}

TEST(WebCodecsEncodeThread, DarkFramesAreReportedOnceEachWay) {
    ThreadRun t(64, 64, 64, 64);
    for (int i = 0; i < 50; ++i) t.backend->script.push_back(std::optional(solid_frame(64, 64, 0)));
    t.frames(1, 64, 64);
    t.run();
    std::vector<codec::DarkFrameTransition> seen;
    for (const auto& e : t.events)
        if (auto* d = std::get_if<codec::DarkFrameTransition>(&e)) seen.push_back(*d);
    EXPECT_EQ(seen, (std::vector{codec::DarkFrameTransition::BecameDark, codec::DarkFrameTransition::Recovered}));
}

// A capture back-end that counts the frames it has handed out.
class CountingBackend final : public codec::CaptureBackend {
public:
    CountingBackend(std::unique_ptr<codec::CaptureBackend> inner, std::shared_ptr<std::atomic<int>> asked)
        : inner_(std::move(inner)), asked_(std::move(asked)) {}
    const std::vector<DisplayInfo>& displays() const override { return inner_->displays(); }
    std::optional<uint32_t> current_display() const override { return inner_->current_display(); }
    const std::optional<std::string>& unavailable_reason() const override { return inner_->unavailable_reason(); }
    Result<bool> select_display(uint32_t id) override { return inner_->select_display(id); }
    Result<std::optional<codec::CapturedFrame>> next_frame() override {
        auto frame = inner_->next_frame();
        if (frame.ok() && frame->has_value()) ++*asked_;
        return frame;
    }
    void recycle(codec::CapturedFrame frame) override { inner_->recycle(std::move(frame)); }

private:
    std::unique_ptr<codec::CaptureBackend> inner_;
    std::shared_ptr<std::atomic<int>> asked_;
};

// A whole stream against the stand-in display, read by a consumer thread like the outbound pump.
struct StreamRun {
    testing::Sandbox box;
    std::unique_ptr<runtime::Runtime> rt;
    WebCodecsInputs in;
    bounded_queue::Receiver<AgentMessage> rx;
    Status result;
    std::atomic<bool> finished{false};  // the stream has returned

    explicit StreamRun(size_t outbound_capacity = 64) {
        testing::install_test_logging("debug");
        box.fake_tool("sw_vers", "echo 14.4");
        rt = std::move(runtime::Runtime::build(2).value());
        auto [tx, r] = bounded_queue::make<AgentMessage>(outbound_capacity);
        rx = std::move(r);
        in.device_id = "dev-1";
        in.session_id = "wc-1";
        in.outbound = std::move(tx);
        in.stop = std::make_shared<std::atomic<bool>>(false);
        in.display_selection = std::make_shared<LatestValue<uint32_t>>();
    }
    // Runs the stream while `consume` reads the queue on a thread of its own.
    void run(std::function<void(bounded_queue::Receiver<AgentMessage>&)> consume) {
        std::thread consumer([&] { consume(rx); });
        auto status = rt->block_on([this]() -> boost::asio::awaitable<Status> {
            auto streaming = run_webcodecs_stream(std::move(in));
            result = co_await std::move(streaming);
            co_return Ok{};
        }());
        finished = true;
        consumer.join();
        ASSERT_TRUE(status.ok());
    }
};

// Reads messages until `enough` says so or the queue ends; gives up after a deadline.
std::vector<AgentMessage> read_until(bounded_queue::Receiver<AgentMessage>& rx,
                                     const std::function<bool(const std::vector<AgentMessage>&)>& enough) {
    std::vector<AgentMessage> got;
    testing::poll_until(
        [&] {
            while (!enough(got)) {
                auto m = rx.try_receive();
                if (!m) return false;
                got.push_back(std::move(*m));
            }
            return true;
        },
        20s, 2ms);
    return got;
}

TEST(WebCodecsStream, StreamsTheStandInDisplayAsDecodableChunks) {
    StreamRun s;
    s.in.display_id = 1;  // the default: no switch
    std::vector<AgentMessage> got;
    auto stop = s.in.stop;
    size_t mark = log_mark();
    s.run([&](auto& rx) {
        got = read_until(rx, [](const auto& m) { return of_kind<Chunk>(m).size() >= 6; });
        stop->store(true);
        while (auto m = rx.try_receive()) got.push_back(std::move(*m));
    });
    EXPECT_TRUE(s.result.ok()) << s.result.error().chain_text();
    ASSERT_FALSE(got.empty());
    auto displays = of_kind<AgentMessage::RemoteDesktopDisplays>(got);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AgentMessage::RemoteDesktopDisplays>(got.front().kind));
    auto diags = of_kind<Diag>(got);
    ASSERT_GE(diags.size(), 1u);
    EXPECT_EQ(diags[0].code, "wc_encoder_opened");
    EXPECT_EQ(diags[0].message, "WebCodecs encoder opened: capture 1280x720 → encode 1280x720 @ 30 fps");
    auto chunks = of_kind<Chunk>(got);
    ASSERT_GE(chunks.size(), 6u);
    EXPECT_TRUE(chunks[0].is_keyframe);
    EXPECT_EQ(chunks[0].width, 1280u);
    EXPECT_EQ(chunks[0].codec, VideoCodec::H264Software);
    EXPECT_EQ(chunks[0].session_id, "wc-1");
    auto sizes = decode_all(chunks);
    ASSERT_GE(sizes.size(), 5u);
    EXPECT_EQ(sizes[0], (std::pair{1280, 720}));
    EXPECT_EQ(lines_with(mark, "sent first WebCodecs video chunk").size(), 1u);
    EXPECT_EQ(lines_with(mark, "WebCodecs encode loop ended").size(), 1u);
    EXPECT_TRUE(lines_with(mark, "requested display not found").empty());
}

TEST(WebCodecsStream, ClosedOutboundEndsWithSuccessAndTheChunkCount) {
    StreamRun s;
    s.in.target_width = 640;
    s.in.target_height = 360;
    s.in.display_id = 7;
    size_t mark = log_mark();
    s.run([&](auto& rx) {
        auto got = read_until(rx, [](const auto& m) { return of_kind<Chunk>(m).size() >= 3; });
        rx.close();
    });
    EXPECT_TRUE(s.result.ok());
    auto dropped = lines_with(mark, "WebSocket sender dropped; ending WebCodecs session");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find("sent_chunks="), std::string::npos);
    EXPECT_EQ(lines_with(mark, "requested display not found at WebCodecs session start; using default").size(), 1u);
}

TEST(WebCodecsStream, StopWhileTheThreadWaitsOnAFullChannelEndsBoth) {
    StreamRun s(1);
    auto asked = std::make_shared<std::atomic<int>>(0);
    s.in.open_backend = [asked](std::optional<LinuxCaptureBackend> which)
        -> Result<std::unique_ptr<codec::CaptureBackend>> {
        auto opened = codec::open_capture_backend(which);
        if (!opened.ok()) return std::move(opened).error();
        return std::unique_ptr<codec::CaptureBackend>(std::make_unique<CountingBackend>(std::move(*opened), asked));
    };
    auto stop = s.in.stop;
    s.run([&](auto& rx) {
        // Leave the queue full: the stream waits to send the encoder's notice, the packets of the first frames fill
        // the event channel, and the thread, once it has the frame after them, waits to hand its packet over.
        read_until(rx, [](const auto& m) { return m.size() >= 1; });
        EXPECT_TRUE(testing::poll_until([&] { return asked->load() > static_cast<int>(kEventChannelCapacity); }, 20s));
        stop->store(true);
        read_until(rx, [&](const auto&) { return s.finished.load(); });  // drains until the stream has returned
    });
    EXPECT_TRUE(s.result.ok());
}

TEST(WebCodecsStream, StartFailures) {
    {
        StreamRun s;
        s.in.open_backend = [](std::optional<LinuxCaptureBackend>) -> Result<std::unique_ptr<codec::CaptureBackend>> {
            auto b = std::make_unique<ScriptedBackend>();
            b->reason = "Screen Recording permission not granted";
            return std::unique_ptr<codec::CaptureBackend>(std::move(b));
        };
        std::vector<AgentMessage> got;
        s.run([&](auto&) {});
        ASSERT_FALSE(s.result.ok());
        EXPECT_EQ(s.result.error().chain_text(),
                  "no displays available for WebCodecs remote desktop: Screen Recording permission not granted");
        EXPECT_FALSE(s.rx.try_receive());
    }
    {
        StreamRun s;
        EmptyRegistry none;
        s.in.registry = &none;
        s.run([&](auto&) {});
        ASSERT_FALSE(s.result.ok());
        EXPECT_EQ(s.result.error().chain_text(), "WebCodecs encode thread failed: encoder libx264 (id H264) not available");
        auto first = s.rx.try_receive();
        ASSERT_TRUE(first);
        EXPECT_TRUE(std::holds_alternative<AgentMessage::RemoteDesktopDisplays>(first->kind));
        EXPECT_FALSE(s.rx.try_receive());
    }
}

}  // namespace
}  // namespace tarq::wcstream
