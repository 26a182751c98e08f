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
    ring.write("a\r\n\r\nb\n");
    EXPECT_EQ(lines(ring), (std::vector<std::string>{"a", "b"}));
    ring.write("");
    ring.write("c\rd\ntail without newline");
    EXPECT_EQ(lines(ring), (std::vector<std::string>{"a", "b", "c\rd", "tail without newline"}));
}

TEST(LogRing, InvalidUtf8IsReplacedNotRejected) {
    LogRing ring;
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

TEST(LogRing, SnapshotKeepsEntriesStrictlyAfterSince) {
    LogRing ring;
    EXPECT_TRUE(ring.snapshot(std::nullopt).empty());
    ring.write("first\n", at(1740839130, 123456000));
    ring.write("second\n", at(1740839131));
    ring.write("third\n", at(1740839132, 5));
    EXPECT_EQ(ring.snapshot(std::nullopt),
              (std::vector<std::string>{"2025-03-01T14:25:30.123456+00:00 first", "2025-03-01T14:25:31+00:00 second",
                                        "2025-03-01T14:25:32.000000005+00:00 third"}));
    EXPECT_EQ(ring.snapshot(at(1740839131)), (std::vector<std::string>{"2025-03-01T14:25:32.000000005+00:00 third"}));
    EXPECT_EQ(ring.snapshot(at(1740839131)).size(), 1u);
    EXPECT_EQ(ring.entries().size(), 3u);  // a snapshot changes nothing
}

}  // namespace
}  // namespace tarq::logbuf
