/*
 * Exercises the in-memory ring of log lines, with a ring of its own in each test. Text given to
 * write is split into entries, which read back oldest first through entries(), or as time-stamped
 * strings through snapshot(). Two limits, one on entries and one on bytes, push out the oldest
 * lines, and the tests drive each past its end. The byte count must agree with the entries still
 * held.
 */
#include "logging/logbuf.hpp"

#include <gtest/gtest.h>

namespace tarq::logbuf {
namespace {

Timestamp at(int64_t secs, int64_t nanos = 0) {
    return Timestamp(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

std::vector<std::string> lines(const LogRing& ring) {
    std::vector<std::string> out;
    for (const auto& e : ring.entries()) out.push_back(e.line);
    return out;
}

TEST(LogRing, SplitsLinesAndSkipsEmptyOnes) {
    LogRing ring;
    // The carriage return before a line feed goes with it, and the empty line between is skipped.
    ring.write("a\r\n\r\nb\n");
    EXPECT_EQ(lines(ring), (std::vector<std::string>{"a", "b"}));
    ring.write("");
    // A carriage return inside a line stays. The tail becomes an entry at once, without waiting
    // for a line feed in a later write.
    ring.write("c\rd\ntail without newline");
    EXPECT_EQ(lines(ring), (std::vector<std::string>{"a", "b", "c\rd", "tail without newline"}));
}

TEST(LogRing, InvalidUtf8IsReplacedNotRejected) {
    LogRing ring;
    // Each byte that can't start a character gets its own replacement, while the unfinished
    // three-byte sequence e2 82 gets a single one.
    ring.write("ok \xff\xfe and \xe2\x82 end\n");
    EXPECT_EQ(lines(ring), (std::vector<std::string>{"ok \xEF\xBF\xBD\xEF\xBF\xBD and \xEF\xBF\xBD end"}));
}

TEST(LogRing, HoldsAtMostCapacityDroppingTheOldest) {
    LogRing ring;
    for (size_t i = 0; i < kRingCapacity; ++i) ring.write("line " + std::to_string(i) + "\n");
    ASSERT_EQ(ring.entries().size(), kRingCapacity);
    ring.write("newest\n");
    auto all = lines(ring);
    ASSERT_EQ(all.size(), kRingCapacity);
    EXPECT_EQ(all.front(), "line 1");
    EXPECT_EQ(all.back(), "newest");
    ring.write("x\ny\n");
    all = lines(ring);
    EXPECT_EQ(all.size(), kRingCapacity);
    EXPECT_EQ(all.front(), "line 3");
}

// Lines of the longest kind the logger writes: the ring keeps the newest that fit its bytes, and cuts a line longer
// than any the logger writes, so that a few MiB hold it whatever is logged.
TEST(LogRing, HoldsAtMostItsBytesDroppingTheOldest) {
    LogRing ring;
    const std::string long_line(16 * 1024, 'l');
    // About 6.5 MB in all, so the byte limit takes effect before all 400 lines are held.
    for (int i = 0; i < 400; ++i) ring.write(std::to_string(i) + " " + long_line + "\n");
    EXPECT_LE(ring.bytes(), kRingByteCapacity);
    auto all = lines(ring);
    ASSERT_GT(all.size(), 200u);
    EXPECT_LT(all.size(), 400u);
    EXPECT_TRUE(all.back().starts_with("399 "));
    EXPECT_TRUE(all.front().starts_with(std::to_string(400 - all.size()) + " "));

    // The two-byte character makes the length 1048576 + 2, the total given in the cut mark.
    ring.write(std::string(1 << 20, 'x') + "\xc3\xa9\n");
    all = lines(ring);
    EXPECT_EQ(all.back(), std::string(kMaxRingLineBytes, 'x') + "[line cut at 20480 of 1048578 bytes]");
    EXPECT_LE(ring.bytes(), kRingByteCapacity);
    size_t counted = 0;
    // An entry costs its fixed size plus its text; the ring's own running total must match this
    // recount after evictions and cuts.
    for (const auto& e : ring.entries()) counted += sizeof(LogRing::Entry) + e.line.size();
    EXPECT_EQ(counted, ring.bytes());
}

// Lines of every length, many times round: each line read back is the line written, whole and in its place, however
// often the ring's text has run on past its end.
TEST(LogRing, LinesReadBackWholeAfterTheTextWrapsAround) {
    LogRing ring;
    std::vector<std::string> written;
    for (size_t i = 0; i < 3 * kRingCapacity; ++i) {
        // 7919 shares no factor with 3000, so lengths from 0 to 2999 come in scattered order
        // without early repeats: 0, 1919, 838 and so on. Number and letter reveal a line read from
        // the wrong place.
        std::string line = std::to_string(i) + ":" + std::string((i * 7919) % 3000, static_cast<char>('a' + i % 26));
        ring.write(line + "\n");
        written.push_back(std::move(line));
    }
    auto all = lines(ring);
    ASSERT_FALSE(all.empty());
    ASSERT_LE(all.size(), written.size());
    // Either limit may decide how many lines remain, so the test takes the ring's count and
    // requires exactly that many of the newest lines.
    EXPECT_EQ(all, std::vector<std::string>(written.end() - static_cast<std::ptrdiff_t>(all.size()), written.end()));
    size_t counted = 0;
    for (const auto& e : ring.entries()) counted += sizeof(LogRing::Entry) + e.line.size();
    EXPECT_EQ(counted, ring.bytes());
}

TEST(LogRing, SnapshotKeepsEntriesStrictlyAfterSince) {
    LogRing ring;
    EXPECT_TRUE(ring.snapshot(std::nullopt).empty());
    ring.write("first\n", at(1740839130, 123456000));
    ring.write("second\n", at(1740839131));
    ring.write("third\n", at(1740839132, 5));
    // The fraction takes as many digits as it needs in groups of three: none for zero, six for
    // 123456000 ns, nine for 5 ns.
    EXPECT_EQ(ring.snapshot(std::nullopt),
              (std::vector<std::string>{"2025-03-01T14:25:30.123456+00:00 first", "2025-03-01T14:25:31+00:00 second",
                                        "2025-03-01T14:25:32.000000005+00:00 third"}));
    // The second entry has exactly this time and is left out, so a caller passing the last time it
    // saw gets no repeat.
    EXPECT_EQ(ring.snapshot(at(1740839131)), (std::vector<std::string>{"2025-03-01T14:25:32.000000005+00:00 third"}));
    EXPECT_EQ(ring.snapshot(at(1740839131)).size(), 1u);
    EXPECT_EQ(ring.entries().size(), 3u);  // a snapshot changes nothing
}

}  // namespace
}  // namespace tarq::logbuf
