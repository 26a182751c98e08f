// The installed pipeline: one filter, three outputs (console, helper file, ring), installed once per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <sstream>
#include <thread>

#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "testing/sandbox.hpp"

namespace tarq::logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;
// UTC time with exactly six fraction digits. MatchesRegex holds the whole line to its pattern,
// while ContainsRegex finds the pattern anywhere in the captured text.
const std::string kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";

// Installs the pipeline once for this test program, with standard output captured in a file.
class Pipeline : public ::testing::Test {
protected:
    // Runs once for the suite, because a second install() ends the process. The tests therefore
    // share the captured files and the ring, and must allow for lines that earlier tests left
    // there.
    static void SetUpTestSuite() {
        box_ = new testing::Sandbox();
        console_ = box_->dir() / "console.log";
        helper_ = box_->dir() / "tarq-helper.log";
        // Flushed before descriptor 1 is redirected, or the test runner's buffered output would
        // land in the captured file.
        std::fflush(stdout);
        saved_stdout_ = ::dup(1);
        int fd = ::open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
        install({.filter = *Filter::parse("info,tarq_agent::quiet=off,tarq_agent::chatty=debug"),
                 .colour = false,
                 .helper_fd = open_helper_log(helper_)});
    }
    static void TearDownTestSuite() {
        // Text still buffered belongs to the captured file, so it goes out before descriptor 1 is
        // restored.
        std::fflush(stdout);
        ::dup2(saved_stdout_, 1);
        delete box_;
    }
    static std::string console() { return testing::read_file(console_); }
    static std::string helper() { return testing::read_file(helper_); }

    static inline testing::Sandbox* box_ = nullptr;
    static inline std::filesystem::path console_, helper_;
    static inline int saved_stdout_ = -1;
};

TEST_F(Pipeline, EveryOutputGetsTheEventInItsForm) {
    TARQ_INFO("tarq_agent::run", "connected", {"device_id", "dev-7"}, {"attempt", 2});
    // The level is padded to five characters, hence the two spaces before INFO. Console and helper
    // file leave out the target; the ring keeps it and drops the line feed.
    auto plain = ContainsRegex(kStamp + "  INFO connected device_id=\"dev-7\" attempt=2\n");
    EXPECT_THAT(console(), plain);
    EXPECT_THAT(helper(), plain);
    auto ring = logbuf::log_ring().entries();
    ASSERT_FALSE(ring.empty());
    EXPECT_THAT(ring.back().line, MatchesRegex(kStamp + "  INFO tarq_agent::run: connected device_id=\"dev-7\" attempt=2"));
}

TEST_F(Pipeline, FilteredEventsReachNoOutputAndCostNothing) {
    auto before = logbuf::log_ring().entries().size();
    int evaluated = 0;
    // Counts its calls, to show that the macros evaluate field values only once the filter has let
    // the event through.
    auto expensive = [&] {
        ++evaluated;
        return std::string("x");
    };
    // The bare info level stops this debug event; the error after it is stopped by quiet=off,
    // which drops even the highest level.
    TARQ_DEBUG("tarq_agent::run", "hidden", {"v", expensive()});
    TARQ_ERROR("tarq_agent::quiet", "also hidden", {"v", expensive()});
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(logbuf::log_ring().entries().size(), before);
    TARQ_DEBUG("tarq_agent::chatty::sub", "shown", {"v", expensive()});
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(logbuf::log_ring().entries().size(), before + 1);
    EXPECT_EQ(console().find("hidden"), std::string::npos);
    // The most verbose level that some directive admits: debug, from chatty, although the bare
    // level is info.
    EXPECT_EQ(max_level(), Level::debug);
}

// A line feed in a value is escaped, so an event is always one ring entry: no value can forge a line of its own.
TEST_F(Pipeline, AValueWithALineFeedStaysOneRingEntry) {
    // The old size is also the index of the next entry. This holds only while the ring is below
    // capacity, since a full ring drops an old entry for each new one and its size stays put.
    auto before = logbuf::log_ring().entries().size();
    TARQ_WARN("tarq_agent::x", "", {"detail", display("first\nsecond")});
    auto ring = logbuf::log_ring().entries();
    ASSERT_EQ(ring.size(), before + 1);
    EXPECT_TRUE(ring[before].line.ends_with("WARN tarq_agent::x: detail=first\\nsecond"));
}

TEST_F(Pipeline, ConcurrentEventsStayWholeLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) TARQ_INFO("tarq_agent::load", "tick", {"thread", t}, {"i", i});
        });
    for (auto& th : threads) th.join();
    auto whole = MatchesRegex(kStamp + "  INFO tick thread=[0-9] i=[0-9]+");
    // Two checks work together: a line mixed from two events fails the pattern, and a lost one
    // leaves the count short of 4 threads times 200 events.
    int ticks = 0;
    std::istringstream in(helper());
    for (std::string line; std::getline(in, line);) {
        if (line.find("tick") == std::string::npos) continue;
        ++ticks;
        EXPECT_THAT(line, whole);
    }
    EXPECT_EQ(ticks, 800);
}

TEST_F(Pipeline, ASecondInstallationIsABrokenInvariantThatEndsTheProcess) {
    // The threadsafe style starts the test program afresh for the child, where SetUpTestSuite
    // installs the pipeline first, so the call below is the second one there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(install({.filter = *Filter::parse("info")}),
                 "check failed at agent/src/logging/logging\\.cpp:[0-9]+: first: failed to set global default subscriber");
}

}  // namespace
}  // namespace tarq::logging
