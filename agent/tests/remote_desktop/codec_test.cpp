#include "remote_desktop/codec.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <thread>

namespace tarq::codec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

CapturedFrame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    CapturedFrame f{.width = w, .height = h};
    f.rgba.resize(size_t(w) * h * 4);
    for (size_t i = 0; i < f.rgba.size(); i += 4) f.rgba[i] = r, f.rgba[i + 1] = g, f.rgba[i + 2] = b, f.rgba[i + 3] = 255;
    return f;
}

TEST(LatestFrameSlot, KeepsOnlyTheNewestAndWaitsWithABound) {
    LatestFrameSlot slot;
    slot.store(solid(1, 1, 1, 1, 1));
    slot.store(solid(2, 1, 2, 2, 2));
    auto got = slot.wait_and_take(0ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->width, 2u);
    EXPECT_FALSE(slot.take().has_value());  // taking empties the slot

    auto start = Clock::now();
    EXPECT_FALSE(slot.wait_and_take(20ms).has_value());
    EXPECT_GE(Clock::now() - start, 20ms);

    std::thread producer([&] {
        std::this_thread::sleep_for(5ms);
        slot.store(solid(3, 1, 0, 0, 0));
    });
    auto woken = slot.wait_and_take(10s);
    producer.join();
    ASSERT_TRUE(woken.has_value());
    EXPECT_EQ(woken->width, 3u);
}

// Whole frames are megabytes: the slot hands the buffers of taken and replaced frames out again instead of
// letting every picture map and fault in a fresh one, and keeps no more of them than a stream needs.
TEST(LatestFrameSlot, HandsOutTheBuffersOfTakenAndReplacedFramesAndKeepsFew) {
    LatestFrameSlot slot;
    auto fresh = slot.buffer_for(16);
    EXPECT_EQ(fresh.size(), 16u);

    // A frame replaced before anyone took it gives its buffer back at once.
    CapturedFrame first = solid(2, 2, 1, 1, 1);
    const uint8_t* first_bytes = first.rgba.data();
    slot.store(std::move(first));
    slot.store(solid(2, 2, 2, 2, 2));
    auto again = slot.buffer_for(16);
    EXPECT_EQ(again.data(), first_bytes);

    // A taken frame's buffer comes back through recycle; a different size is resized to the one asked for.
    auto taken = slot.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->rgba[0], 2);
    const uint8_t* taken_bytes = taken->rgba.data();
    slot.recycle(std::move(taken->rgba));
    auto resized = slot.buffer_for(8);
    EXPECT_EQ(resized.data(), taken_bytes);
    EXPECT_EQ(resized.size(), 8u);

    // At most kSpareBuffers are kept (the newest handed out first); empty ones are not kept at all.
    static_assert(LatestFrameSlot::kSpareBuffers == 2);
    for (size_t capacity : {100u, 200u, 300u}) {
        std::vector<uint8_t> b;
        b.reserve(capacity);
        slot.recycle(std::move(b));
    }
    slot.recycle(std::vector<uint8_t>());
    EXPECT_EQ(slot.buffer_for(50).capacity(), 200u);
    EXPECT_EQ(slot.buffer_for(50).capacity(), 100u);
    EXPECT_EQ(slot.buffer_for(50).capacity(), 50u);  // none kept: a new one
}

TEST(Pacing, IntervalsAndSleeps) {
    const std::pair<uint32_t, int> intervals[] = {{0, 1000}, {1, 1000}, {2, 500}, {30, 33}, {60, 16}, {1000, 1},
                                                  {5000, 0}};
    for (auto [fps, ms] : intervals) EXPECT_EQ(frame_interval(fps).count(), ms) << fps;

    // An iteration that already took longer than the interval returns at once.
    auto start = Clock::now();
    sleep_until_frame_due(start - 2s, 1s);
    EXPECT_LT(Clock::now() - start, 500ms);
    // A start in the future counts as no time elapsed.
    start = Clock::now();
    sleep_until_frame_due(start + 1h, 15ms);
    EXPECT_GE(Clock::now() - start, 15ms);
    // Otherwise the remainder is slept.
    start = Clock::now();
    sleep_until_frame_due(start, 30ms);
    EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Pacing, ASignalDoesNotShortenTheSleep) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: nanosleep sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    auto sleeper = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        for (int i = 0; i < 5 && !done; ++i) {
            std::this_thread::sleep_for(10ms);
            ::pthread_kill(sleeper, SIGUSR1);
        }
    });
    auto start = Clock::now();
    sleep_until_frame_due(start, 120ms);
    auto slept = Clock::now() - start;
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(slept, 120ms);
}

TEST(DarkFrames, WhichFramesAreDark) {
    struct Case {
        const char* name;
        CapturedFrame frame;
        bool dark;
    };
    CapturedFrame short_buffer = solid(8, 8, 0, 0, 0);
    short_buffer.rgba.pop_back();
    CapturedFrame zero_width = solid(0, 8, 0, 0, 0);
    // 1000 samples of a 100×10 frame, 6 of them bright: 99.4 % dark; 5 bright: exactly 99.5 %.
    auto with_bright = [](size_t bright) {
        CapturedFrame f = solid(100, 10, 0, 0, 0);
        for (size_t i = 0; i < bright; ++i) f.rgba[i * 4] = 255, f.rgba[i * 4 + 1] = 255, f.rgba[i * 4 + 2] = 255;
        return f;
    };
    // A large frame is sampled at every step-th pixel: bright pixels between the samples do not count.
    CapturedFrame sampled = solid(1920, 1080, 0, 0, 0);
    const size_t step = 1920 * 1080 / 4096;
    for (size_t p = 0; p < 1920 * 1080; ++p)
        if (p % step != 0) sampled.rgba[p * 4 + 1] = 255;
    const Case cases[] = {
        {"7x9 black (63 samples)", solid(7, 9, 0, 0, 0), false},
        {"8x8 black (64 samples)", solid(8, 8, 0, 0, 0), true},
        {"grey 12", solid(16, 16, 12, 12, 12), true},
        {"grey 13", solid(16, 16, 13, 13, 13), false},
        {"pure blue 170", solid(16, 16, 0, 0, 170), true},  // 19 × 170 = 3230
        {"pure blue 176", solid(16, 16, 0, 0, 176), false},  // 3344
        {"short buffer", short_buffer, false},
        {"zero width", zero_width, false},
        {"99.4 %", with_bright(6), false},
        {"99.5 %", with_bright(5), true},
        {"sampled 1080p", sampled, true},
    };
    for (const auto& c : cases) EXPECT_EQ(DarkFrameDetector::is_dark(c.frame), c.dark) << c.name;
}

TEST(DarkFrames, RunsAreReportedOnceAtEachEnd) {
    const auto black = solid(16, 16, 0, 0, 0), bright = solid(16, 16, 200, 200, 200);
    CapturedFrame unmeasurable = black;
    unmeasurable.rgba.resize(10);
    using T = DarkFrameTransition;
    DarkFrameDetector d;
    for (int i = 0; i < 44; ++i) EXPECT_EQ(d.observe(black), T::Unchanged);
    EXPECT_EQ(d.observe(bright), T::Unchanged);  // 44 then bright: no run
    for (int i = 0; i < 44; ++i) EXPECT_EQ(d.observe(black), T::Unchanged);
    EXPECT_EQ(d.observe(black), T::BecameDark);  // the 45th in a row
    for (int i = 0; i < 100; ++i) EXPECT_EQ(d.observe(black), T::Unchanged);
    EXPECT_EQ(d.observe(bright), T::Recovered);
    EXPECT_EQ(d.observe(bright), T::Unchanged);
    for (int i = 0; i < 44; ++i) EXPECT_EQ(d.observe(black), T::Unchanged);
    EXPECT_EQ(d.observe(black), T::BecameDark);  // a new run reports again
    EXPECT_EQ(d.observe(unmeasurable), T::Recovered);  // a frame that cannot be measured ends it too
}

}  // namespace
}  // namespace tarq::codec
