// The limit on a library's repeated log messages, on a clock of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_desktop/repeat_limiter.hpp"

namespace tarq::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

// What reached the log: the message offered, and the count of its kind held back before it.
struct Written {
    std::string text;
    uint64_t held_back;
    bool operator==(const Written&) const = default;
};

class Limited : public ::testing::Test {
protected:
    void offer(const std::string& kind, Clock::duration at, const std::string& text) {
        limiter.offer(kind, start + at, [this, text](uint64_t held_back) { written.push_back({text, held_back}); });
    }

    const Clock::time_point start = Clock::now();
    std::vector<Written> written;
    RepeatLimiter limiter{1s, 3};
};

// 250 a second, about as often as rtpsession's warning of a pipeline without latency came: one line a second, each
// counting the ones held back since the one before; the lines and their counts add up to every message.
TEST_F(Limited, AFloodOfOneKindIsOneLineASecondWithTheCountHeldBack) {
    for (int i = 0; i < 3 * 250; ++i) offer("rtpsession", i * 4ms, "packet " + std::to_string(i));
    const std::vector<Written> want = {{"packet 0", 0}, {"packet 250", 249}, {"packet 500", 249}};
    EXPECT_EQ(written, want);
    limiter.flush(start + 3s);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written.back(), (Written{"packet 749", 248}));
    uint64_t total = 0;
    for (const auto& w : written) total += 1 + w.held_back;
    EXPECT_EQ(total, 3u * 250u);
}

TEST_F(Limited, KindsAreLimitedApart) {
    offer("a", 0ms, "a1");
    offer("b", 10ms, "b1");
    offer("a", 20ms, "a2");
    offer("b", 1010ms, "b2");
    const std::vector<Written> want = {{"a1", 0}, {"b1", 0}, {"b2", 0}};
    EXPECT_EQ(written, want);
}

// A burst that stops: its last message and count come out with the first flush after its second, not before, and
// only once; a kind with nothing held back gives nothing.
TEST_F(Limited, AFlushWritesTheLatestHeldBackOnceItsSecondIsOver) {
    offer("a", 0ms, "a1");
    offer("a", 100ms, "a2");
    offer("a", 200ms, "a3");
    offer("b", 0ms, "b1");
    limiter.flush(start + 999ms);
    EXPECT_EQ(written.size(), 2u);
    limiter.flush(start + 1s);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written.back(), (Written{"a3", 1}));
    // The flush counts as the kind's line: the next within a second of it is held back.
    offer("a", 1500ms, "a4");
    EXPECT_EQ(written.size(), 3u);
    offer("a", 2s, "a5");
    EXPECT_EQ(written.back(), (Written{"a5", 1}));
    limiter.flush(start + 5s);
    EXPECT_EQ(written.size(), 4u);
}

// More kinds than it follows: quiet kinds make room, and a kind that finds no room is written, never lost.
TEST_F(Limited, PastItsKindsANewKindIsWrittenUnlimited) {
    offer("a", 0ms, "a1");
    offer("b", 0ms, "b1");
    offer("c", 0ms, "c1");
    offer("c", 10ms, "c2");  // held: "c" keeps its place
    offer("d", 20ms, "d1");
    offer("d", 30ms, "d2");
    EXPECT_EQ(written.size(), 5u);
    EXPECT_EQ(written.back(), (Written{"d2", 0}));
    // A second on, "a" and "b" hold nothing and make room for "d"; "c" still has a line to give.
    offer("d", 1100ms, "d3");
    offer("d", 1200ms, "d4");
    EXPECT_EQ(written.back(), (Written{"d3", 0}));
    limiter.flush(start + 2200ms);
    ASSERT_EQ(written.size(), 8u);
    EXPECT_THAT(std::vector<Written>(written.end() - 2, written.end()),
                ::testing::UnorderedElementsAre(Written{"c2", 0}, Written{"d4", 0}));
}

}  // namespace
}  // namespace tarq::webrtc
