#include "remote_desktop/relay.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "scripted_backend.hpp"
#include "common/base64.hpp"
#include "common/runtime.hpp"
#include "testing/poll_until.hpp"
#include "testing/test_logging.hpp"

namespace tarq::relay {
namespace {

using namespace std::chrono_literals;
using testing_rd::display;
using testing_rd::drain;
using testing_rd::of_kind;
using testing_rd::ScriptedBackend;
using testing_rd::solid_frame;
using Frame = AgentMessage::RemoteDesktopFrame;
using Diagnostic = AgentMessage::RemoteDesktopDiagnostic;


size_t log_mark() { return logbuf::log_ring().entries().size(); }
int count_lines(size_t from, std::string_view text) {
    auto entries = logbuf::log_ring().entries();
    int n = 0;
    for (size_t i = from; i < entries.size(); ++i) n += entries[i].line.find(text) != std::string::npos;
    return n;
}

// One relayed session against a scripted back-end; the session ends when the script runs out.
struct Session {
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    RelayInputs in;
    bounded_queue::Receiver<AgentMessage> rx;

    Session() {
        testing::install_test_logging("debug");
        auto [tx, r] = bounded_queue::make<AgentMessage>(4096);
        rx = std::move(r);
        in.device_id = "dev-1";
        in.session_id = "rs-1";
        in.target_width = 1920;
        in.target_height = 1080;
        in.target_fps = 30;
        in.outbound = std::move(tx);
        in.control = std::make_shared<RelayControlSlot>();
        in.display_selection = std::make_shared<LatestValue<uint32_t>>();
        in.stop = std::make_shared<std::atomic<bool>>(false);
        in.timings.pacing = false;
        backend->list = {display(1, 64, 48), display(2, 32, 32)};
        backend->stop_when_done = in.stop;
        in.open_backend = [b = backend](std::optional<LinuxCaptureBackend>)
            -> Result<std::unique_ptr<codec::CaptureBackend>> { return std::unique_ptr<codec::CaptureBackend>(new Forward(b)); };
    }
    void add_frames(int n, uint32_t w, uint32_t h, uint8_t shade) {
        for (int i = 0; i < n; ++i) backend->script.push_back(std::optional(solid_frame(w, h, shade)));
    }
    Status run() { return relay_capture_loop(in); }

    // The loop owns its back-end; the test keeps looking at the same one.
    struct Forward final : codec::CaptureBackend {
        explicit Forward(std::shared_ptr<ScriptedBackend> b) : b(std::move(b)) {}
        std::shared_ptr<ScriptedBackend> b;
        const std::vector<DisplayInfo>& displays() const override { return b->displays(); }
        std::optional<uint32_t> current_display() const override { return b->current_display(); }
        const std::optional<std::string>& unavailable_reason() const override { return b->unavailable_reason(); }
        Result<bool> select_display(uint32_t id) override { return b->select_display(id); }
        Result<std::optional<codec::CapturedFrame>> next_frame() override { return b->next_frame(); }
    };
};

std::pair<int, int> jpeg_size(const Frame& f) {
    auto bytes = base64::decode(f.data_base64);
    if (!bytes.ok()) return {-1, -1};
    tjhandle h = tjInitDecompress();
    int w = 0, ht = 0, sub = 0, cs = 0;
    int rc = tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(bytes->data()),
                                 static_cast<unsigned long>(bytes->size()), &w, &ht, &sub, &cs);
    tjDestroy(h);
    return rc == 0 ? std::pair{w, ht} : std::pair{-1, -1};
}

TEST(RelaySettings, QualityAndHash) {
    EXPECT_EQ(jpeg_quality(10), 30);
    EXPECT_EQ(jpeg_quality(100), 95);
    EXPECT_EQ(jpeg_quality(55), 55);
    EXPECT_EQ(jpeg_quality(std::nullopt), 80);
    EXPECT_EQ(change_hash({}), 0xcbf29ce484222325ull);
    std::vector<uint8_t> a(256, 0), b(256, 0);
    b[64] = 1;
    EXPECT_NE(change_hash(a), change_hash(b));
    b[64] = 0;
    b[63] = 1;  // not sampled
    EXPECT_EQ(change_hash(a), change_hash(b));
}

TEST(RelayPicture, ScalesDownOnlyAndReplacesBadFrames) {
    struct Case {
        uint32_t fw, fh, tw, th, w, h;
    };
    for (auto c : {Case{2560, 1600, 1280, 720, 1152, 720}, Case{1280, 720, 1920, 1080, 1280, 720},
                   Case{64, 48, 1, 1, 1, 1}, Case{100, 50, 3840, 2160, 100, 50}}) {
        auto p = make_picture(solid_frame(c.fw, c.fh, 7), c.tw, c.th);
        EXPECT_EQ(p.width, c.w) << c.fw << "x" << c.fh;
        EXPECT_EQ(p.height, c.h) << c.fw << "x" << c.fh;
        EXPECT_EQ(p.rgba.size(), size_t{c.w} * c.h * 4);
    }
    auto short_frame = solid_frame(100, 100, 200);
    short_frame.rgba.resize(39999);
    auto p = make_picture(short_frame, 100, 100);
    EXPECT_EQ(p.width, 1u);
    EXPECT_EQ(p.rgba, (std::vector<uint8_t>{0, 0, 0, 255}));
    // Nearest neighbour takes the frame's pixel (x * fw / nw): the right half stays the right half.
    auto split = solid_frame(4, 2, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 2; x < 4; ++x) split.rgba[(y * 4 + x) * 4] = 255;
    auto half = make_picture(split, 2, 1);
    ASSERT_EQ(half.width, 2u);
    EXPECT_EQ(half.rgba[0], 0);
    EXPECT_EQ(half.rgba[4], 255);
}

// The loop's form: no picture-sized allocation once warm. A frame that fits trades buffers with the picture, a larger
// one is reduced into the picture's buffer; the frame keeps a buffer for capture, and the pixels are make_picture's.
TEST(RelayPicture, IntoTradesOrReusesBuffersAndGivesTheSamePixels) {
    auto gradient = [](uint32_t w, uint32_t h) {
        codec::CapturedFrame f = solid_frame(w, h, 0);
        for (size_t i = 0; i < f.rgba.size(); ++i) f.rgba[i] = static_cast<uint8_t>(i * 7 / 3);
        return f;
    };
    Picture out;
    out.rgba.resize(64 * 36 * 4);
    const uint8_t* out_bytes = out.rgba.data();

    codec::CapturedFrame fits = gradient(64, 36);
    const auto expected_fit = make_picture(fits, 64, 36);
    const uint8_t* frame_bytes = fits.rgba.data();
    make_picture_into(fits, 1280, 720, out);
    EXPECT_EQ(out.rgba.data(), frame_bytes);
    EXPECT_EQ(fits.rgba.data(), out_bytes);
    EXPECT_EQ(out.rgba, expected_fit.rgba);
    EXPECT_EQ(out.width, 64u);

    codec::CapturedFrame large = gradient(128, 72);
    const auto expected_half = make_picture(large, 64, 36);
    frame_bytes = large.rgba.data();
    out_bytes = out.rgba.data();
    make_picture_into(large, 64, 36, out);
    EXPECT_EQ(out.rgba.data(), out_bytes);
    EXPECT_EQ(large.rgba.data(), frame_bytes);
    EXPECT_EQ(out.rgba, expected_half.rgba);
    EXPECT_EQ(out.width, 64u);
    EXPECT_EQ(out.height, 36u);
}

TEST(RelayLoop, UnchangedPicturesAreSkippedButEverySixtiethRepeatIsSent) {
    Session s;
    s.add_frames(130, 64, 48, 90);
    s.add_frames(1, 64, 48, 91);
    ASSERT_TRUE(s.run().ok());
    auto messages = drain(s.rx);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(std::holds_alternative<AgentMessage::RemoteDesktopDisplays>(messages.front().kind));
    auto frames = of_kind<Frame>(messages);
    ASSERT_EQ(frames.size(), 4u);  // frames 0, 60 and 120 of the run, then the changed one
    for (const auto& f : frames) {
        EXPECT_EQ(f.format, "jpeg");
        EXPECT_EQ(jpeg_size(f), (std::pair{64, 48}));
        EXPECT_EQ(f.data_base64.size() % 4, 0u);
    }
}

TEST(RelayLoop, LiveControlChangesSizeAndAnEqualUpdateLogsNothing) {
    Session s;
    s.add_frames(1, 64, 48, 10);
    s.add_frames(1, 64, 48, 11);
    s.backend->on_next_frame = [control = s.in.control](int n) {
        if (n == 1) control->put(RelayControl{32, 24, 30, 50});  // seen by the second pass
    };
    size_t mark = log_mark();
    ASSERT_TRUE(s.run().ok());
    auto frames = of_kind<Frame>(drain(s.rx));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].width, 64u);
    EXPECT_EQ(frames[1].width, 32u);
    EXPECT_EQ(frames[1].height, 24u);
    EXPECT_EQ(jpeg_size(frames[1]), (std::pair{32, 24}));
    EXPECT_EQ(count_lines(mark, "applying live relay control update"), 1);
    EXPECT_EQ(count_lines(mark, "RelayControl"), 1);

    Session same;
    same.add_frames(2, 64, 48, 10);
    same.in.control->put(RelayControl{1920, 1080, 30, std::nullopt});
    mark = log_mark();
    ASSERT_TRUE(same.run().ok());
    EXPECT_EQ(count_lines(mark, "applying live relay control update"), 0);
}

TEST(RelayLoop, FailingDisplaySwitchGivesUpOnceAfterItsWindow) {
    Session s;
    s.in.timings.switch_window = 150ms;
    s.in.timings.switch_retry = 20ms;
    s.backend->stop_when_done = nullptr;
    s.backend->on_select = [](uint32_t) -> Result<bool> { return Error("stream refused").context("starting capture"); };
    s.in.display_selection->put(2);
    auto stop = s.in.stop;
    std::thread stopper([stop] {
        std::this_thread::sleep_for(400ms);
        stop->store(true);
    });
    size_t mark = log_mark();
    ASSERT_TRUE(s.run().ok());
    stopper.join();
    auto diags = of_kind<Diagnostic>(drain(s.rx));
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0].code, "display_switch_failed");
    EXPECT_EQ(diags[0].severity, "warning");
    EXPECT_EQ(diags[0].message, "Could not switch to the selected monitor: starting capture: stream refused");
    EXPECT_EQ(count_lines(mark, "giving up on relay display switch after retry window elapsed"), 1);
    int retries = count_lines(mark, "failed to switch relay capture display; will retry");
    EXPECT_GE(retries, 2);
    EXPECT_LE(retries, 9);  // at least 20 ms apart within 150 ms
    EXPECT_GE(s.backend->selects.size(), 3u);
}

TEST(RelayLoop, StartDisplayChoiceAndStopBeforeTheFirstPass) {
    Session s;
    s.in.display_id = 9;
    s.in.stop->store(true);
    size_t mark = log_mark();
    ASSERT_TRUE(s.run().ok());
    auto messages = drain(s.rx);
    ASSERT_EQ(messages.size(), 1u);
    auto displays = of_kind<AgentMessage::RemoteDesktopDisplays>(messages);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].displays.size(), 2u);
    EXPECT_EQ(s.backend->frames_asked.load(), 0);
    EXPECT_EQ(count_lines(mark, "requested display not found at relay session start; using default"), 1);
    EXPECT_EQ(count_lines(mark, "relay session cancel requested; ending capture loop"), 1);

    Session same;
    same.in.display_id = 1;
    same.in.stop->store(true);
    ASSERT_TRUE(same.run().ok());
    EXPECT_TRUE(same.backend->selects.empty());
}

TEST(RelayLoop, OpeningAndDisplayFailures) {
    Session none;
    none.backend->list.clear();
    none.backend->reason = "Screen Recording permission not granted";
    auto r = none.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), "no displays available for relayed remote desktop: Screen Recording permission not granted");
    EXPECT_TRUE(drain(none.rx).empty());

    Session broken;
    broken.in.open_backend = [](std::optional<LinuxCaptureBackend>) -> Result<std::unique_ptr<codec::CaptureBackend>> {
        return Error("no screen");
    };
    r = broken.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), "opening capture backend for relayed remote desktop: no screen");
}

TEST(RelayLoop, ClosedQueueEndsTheLoopWithSuccess) {
    Session s;
    s.add_frames(3, 64, 48, 1);
    s.backend->stop_when_done = nullptr;
    s.backend->repeat = solid_frame(64, 48, 2);
    s.rx.close();
    EXPECT_TRUE(s.run().ok());
    EXPECT_EQ(s.backend->frames_asked.load(), 1);
}

TEST(RelayLoop, CaptureErrorsWarnOncePerInterval) {
    Session s;
    for (int i = 0; i < 5; ++i) s.backend->script.push_back(Error("frame lost"));
    size_t mark = log_mark();
    ASSERT_TRUE(s.run().ok());
    EXPECT_EQ(count_lines(mark, "WARN tarq_agent::relay: relay capture failed"), 1);
    EXPECT_EQ(count_lines(mark, "relay capture failed (suppressed)"), 4);
}

TEST(RelayLoop, PacingHoldsTheRate) {
    Session s;
    s.in.timings.pacing = true;
    s.in.target_fps = 10;  // 100 ms a pass: the second frame must wait
    s.add_frames(2, 64, 48, 1);
    s.backend->stop_when_done = nullptr;
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([stop = s.in.stop, b = s.backend] {
        testing::poll_until([&] { return b->frames_asked.load() >= 2; }, std::chrono::seconds(20), 1ms);
        stop->store(true);
    });
    ASSERT_TRUE(s.run().ok());
    stopper.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(RelayRun, APanickingLoopBecomesAnError) {
    testing::install_test_logging("debug");
    auto rt = runtime::Runtime::build(1);
    ASSERT_TRUE(rt.ok());
    Session s;
    s.in.open_backend = [](std::optional<LinuxCaptureBackend>) -> Result<std::unique_ptr<codec::CaptureBackend>> {
        throw std::runtime_error("capture exploded");
    };
    Status result;
    auto status = (*rt)->block_on([&]() -> boost::asio::awaitable<Status> {
        result = co_await run_relay_capture(s.in);
        co_return Ok{};
    }());
    ASSERT_TRUE(status.ok());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().outermost(), "relay capture thread panicked");
    EXPECT_NE(result.error().chain_text().find("capture exploded"), std::string::npos);
}

}  // namespace
}  // namespace tarq::relay
