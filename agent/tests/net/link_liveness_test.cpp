// The link's liveness as a table of event sequences: each step is a check with what the connection counted, or the
// end of the ping it asked for; no socket and no timer, time is what the step says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/link_liveness.hpp"

namespace tarq::ws {
namespace {

using namespace std::chrono_literals;
using Kind = LinkAction::Kind;

struct Step {
    enum class What : uint8_t { check, ping_written, ping_failed };
    What what = What::check;
    int ms = 0;  // since the link came up
    LinkSample seen;
    Kind want = Kind::none;
    uint64_t ping_end = 0;
};

Step check(int ms, LinkSample seen, Kind want = Kind::none) { return Step{Step::What::check, ms, seen, want, 0}; }
Step ping_written(uint64_t end) { return Step{Step::What::ping_written, 0, {}, Kind::none, end}; }
Step ping_failed() { return Step{Step::What::ping_failed, 0, {}, Kind::none, 0}; }

const std::string kSilent = "connection timed out: nothing received from the server for 400ms";
const std::string kStalled = "connection timed out: the server took no data for 400ms";
const std::string kUnfinished = "connection timed out: the server began a message and did not finish it within 400ms";

// What the connection counts while a message of `bytes` is under way: everything received is that message's.
LinkSample unfinished(uint64_t bytes, bool reading = true) {
    return {.received = bytes, .unfinished = bytes, .reading = reading};
}

struct Case {
    const char* name;
    std::chrono::milliseconds idle, stall;
    std::vector<Step> steps;
    std::string reason;  // of the give-up the last check asks for, if any
    bool writing = false;
    std::chrono::milliseconds message = kMessageDeadline;
};

TEST(LinkLiveness, EachSequenceOfEventsAsksForWhatItShould) {
    const Case cases[] = {
        {"a quiet link pings at half the idle limit, once",
         400ms, 400ms,
         {check(0, {}), check(199, {}), check(200, {}, Kind::ping), check(300, {}), ping_written(6),
          check(350, {.sent = 6})},
         ""},
        {"an answered ping starts the silence again",
         400ms, 400ms,
         {check(200, {}, Kind::ping), ping_written(6), check(250, {.received = 2, .sent = 6}),
          check(449, {.received = 2, .sent = 6}), check(450, {.received = 2, .sent = 6}, Kind::ping)},
         ""},
        {"an unanswered ping: given up at the idle limit, and nothing asked after",
         400ms, 400ms,
         {check(200, {}, Kind::ping), ping_written(6), check(250, {.sent = 6}), check(399, {.sent = 6}),
          check(400, {.sent = 6}, Kind::give_up), check(500, {.sent = 6}), check(2000, {})},
         kSilent, false},
        {"a failed ping is not sent again: given up at the idle limit",
         400ms, 400ms,
         {check(200, {}, Kind::ping), ping_failed(), check(300, {}), check(399, {}), check(400, {}, Kind::give_up)},
         kSilent, false},
        {"a ping held behind the kernel's queue has a quarter of the limit once it has reached the server",
         400ms, 60s,
         {check(0, {}), check(200, {}, Kind::ping), ping_written(1000),
          check(300, {.sent = 1000, .kernel_queued = 950}), check(450, {.sent = 1000, .kernel_queued = 900}),
          check(500, {.sent = 1000, .kernel_queued = 0}), check(599, {.sent = 1000, .kernel_queued = 0}),
          check(600, {.sent = 1000, .kernel_queued = 0}, Kind::give_up)},
         kSilent, false},
        {"bytes waiting unread in the kernel count as heard",
         400ms, 400ms,
         {check(0, {}), check(200, {.unread = true}), check(399, {.unread = true}), check(600, {.unread = true}),
          check(799, {}), check(800, {}, Kind::ping)},
         ""},
        {"a server that takes none of what is owed is left, however much it sends",
         400ms, 400ms,
         {check(0, {.sent = 100, .waiting = 50, .kernel_queued = 100}),
          check(100, {.received = 10, .sent = 100, .waiting = 50, .kernel_queued = 100}),
          check(399, {.received = 40, .sent = 100, .waiting = 50, .kernel_queued = 100}),
          check(400, {.received = 50, .sent = 100, .waiting = 50, .kernel_queued = 100}, Kind::give_up),
          check(900, {.received = 60, .sent = 100, .waiting = 50, .kernel_queued = 100})},
         kStalled, true},
        {"writes the peer acknowledges slowly keep the link, until they stop",
         60s, 400ms,
         {check(0, {.sent = 100, .kernel_queued = 100}), check(300, {.sent = 100, .kernel_queued = 90}),
          check(600, {.sent = 100, .kernel_queued = 80}), check(900, {.sent = 100, .kernel_queued = 70}),
          check(1299, {.sent = 100, .kernel_queued = 70}),
          check(1300, {.sent = 100, .kernel_queued = 70}, Kind::give_up)},
         kStalled, true},
        {"a kernel's queue that grows by just what was handed to it has moved nothing",
         60s, 400ms,
         {check(0, {.waiting = 100}), check(200, {.sent = 100, .kernel_queued = 100}),
          check(399, {.sent = 100, .kernel_queued = 100}),
          check(400, {.sent = 100, .kernel_queued = 100}, Kind::give_up)},
         kStalled, true},
        {"a kernel's queue that grows by less than was handed to it has moved: the peer acknowledged some",
         60s, 400ms,
         {check(0, {.sent = 100, .kernel_queued = 100}), check(300, {.sent = 200, .kernel_queued = 150}),
          check(600, {.sent = 300, .kernel_queued = 200}), check(999, {.sent = 300, .kernel_queued = 200}),
          check(1000, {.sent = 300, .kernel_queued = 200}, Kind::give_up)},
         kStalled, true},
        {"where the kernel cannot tell, bytes handed to it are progress",
         60s, 400ms,
         {check(0, {.waiting = 100}), check(300, {.sent = 50, .waiting = 50}), check(600, {.sent = 100, .waiting = 10}),
          check(999, {.sent = 100, .waiting = 10}), check(1000, {.sent = 100, .waiting = 10}, Kind::give_up)},
         kStalled, true},
        {"the stall limit counts from when bytes are first owed",
         60s, 400ms,
         {check(0, {}), check(300, {.waiting = 10}), check(699, {.waiting = 10}),
          check(700, {.waiting = 10}, Kind::give_up)},
         kStalled, true},
        {"nothing owed, something heard: a link that only listens is kept",
         400ms, 400ms,
         {check(0, {}), check(150, {.received = 1}), check(300, {.received = 2}), check(450, {.received = 3}),
          check(5000, {.received = 4})},
         ""},
        {"a message fed a byte now and then is given up at its deadline, though every byte is heard",
         60s, 60s,
         {check(0, unfinished(1)), check(100, unfinished(2)), check(399, unfinished(3)),
          check(400, unfinished(4), Kind::give_up), check(500, unfinished(5))},
         kUnfinished, false, 400ms},
        {"only the time a read waits for the message counts",
         60s, 60s,
         {check(0, unfinished(5, false)), check(1000, unfinished(5, false)), check(1300, unfinished(5)),
          check(1399, unfinished(5)), check(1400, unfinished(5), Kind::give_up)},
         kUnfinished, false, 400ms},
        {"a message finished starts the count again for the next",
         60s, 60s,
         {check(0, unfinished(1)), check(300, unfinished(2)), check(350, unfinished(0)), check(700, unfinished(1)),
          check(749, unfinished(2)), check(750, unfinished(3), Kind::give_up)},
         kUnfinished, false, 400ms},
        {"a long message has a second more for each 64 KiB of it that has come",
         60s, 60s,
         {check(0, unfinished(100)), check(300, unfinished(2 * kMessageBytesPerSecond)),
          check(2399, unfinished(2 * kMessageBytesPerSecond)),
          check(2400, unfinished(2 * kMessageBytesPerSecond), Kind::give_up)},
         "connection timed out: the server began a message and did not finish it within 2.4s", false, 400ms},
        {"silence between messages is the idle limit's, not the message deadline's",
         60s, 60s,
         {check(0, {}), check(1000, {}), check(5000, {})},
         "", false, 400ms},
    };
    const clock::TimePoint start{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkLiveness link(c.idle, c.stall, start, c.message);
        LinkAction last;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.what == Step::What::ping_written) {
                link.ping_done(step.ping_end);
                continue;
            }
            if (step.what == Step::What::ping_failed) {
                link.ping_done(std::nullopt);
                continue;
            }
            LinkAction action = link.check(start + std::chrono::milliseconds(step.ms), step.seen);
            EXPECT_EQ(action.kind, step.want);
            if (action.kind == Kind::give_up) last = action;
        }
        EXPECT_EQ(link.given_up(), !c.reason.empty());
        EXPECT_EQ(last.reason, c.reason);
        EXPECT_EQ(last.writing, c.writing);
    }
}

TEST(LinkLiveness, ChecksComeAtASixtiethOfTheShorterLimitWithinBounds) {
    const struct {
        std::chrono::milliseconds idle, stall, every;
    } cases[] = {
        {60s, 60s, 1000ms}, {6s, 60s, 100ms}, {60s, 3s, 50ms}, {400ms, 400ms, 10ms}, {10min, 10min, 1000ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkLiveness(c.idle, c.stall, clock::TimePoint{}).check_every(), c.every)
            << c.idle.count() << "/" << c.stall.count();
}

}  // namespace
}  // namespace tarq::ws
