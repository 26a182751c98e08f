// The link's schedule as tables of events: messages filed in, takes and settles, and what comes out in what order;
// no queue, no socket, no thread.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/flow_schedule.hpp"

namespace tarq::flow_schedule {
namespace {

constexpr auto kI = Lane::interactive;
constexpr auto kB = Lane::bulk;
constexpr size_t kQ = kQuantumBytes;

struct Step {
    enum class What : uint8_t { admit, latest, report, take, settle };
    What what = What::admit;
    int id = 0;
    Filing filing;
    unsigned kind = 0;                 // report
    std::optional<Outcome> outcome;    // latest: what it must say
    int takes = 0;                     // take: how many (-1: until none)
};

Filing filing(uint64_t flow, Lane lane, size_t bytes, Picture picture = Picture::none) {
    Filing f;
    f.flow = flow;
    f.lane = lane;
    f.bytes = bytes;
    f.picture = picture;
    return f;
}
Step admit(int id, uint64_t flow, Lane lane = kI, size_t bytes = 1) {
    return Step{Step::What::admit, id, filing(flow, lane, bytes), 0, std::nullopt, 0};
}
Step ending(int id, uint64_t flow, uint64_t ends) {
    Step s = admit(id, flow);
    s.filing.ends = ends;
    return s;
}
Step latest(int id, uint64_t flow, Picture p, Outcome want, size_t bytes = 10) {
    return Step{Step::What::latest, id, filing(flow, kB, bytes, p), 0, want, 0};
}
Step report(int id, unsigned kind) { return Step{Step::What::report, id, {}, kind, std::nullopt, 0}; }
Step take(int n = 1) { return Step{Step::What::take, 0, {}, 0, std::nullopt, n}; }
Step drain() { return take(-1); }

struct Played {
    std::vector<int> taken;          // ids, in the order they came out
    std::vector<int> given_up;       // ids the schedule gave up
    std::vector<Outcome> outcomes;   // of the latest steps
};

Played play(const std::vector<Step>& steps, Budgets budgets = {}) {
    FlowSchedule<int> s(budgets);
    Played run;
    auto gave = [&](std::vector<int>& items) { run.given_up.insert(run.given_up.end(), items.begin(), items.end()); };
    for (const auto& step : steps) {
        switch (step.what) {
            case Step::What::admit: {
                auto a = s.admit(step.id, step.filing);
                gave(a.given_up);
                break;
            }
            case Step::What::latest: {
                auto a = s.admit_latest(step.id, step.filing);
                run.outcomes.push_back(a.outcome);
                EXPECT_EQ(a.outcome, *step.outcome) << "picture " << step.id;
                gave(a.given_up);
                break;
            }
            case Step::What::report:
                if (auto old = s.supersede(step.id, step.kind)) run.given_up.push_back(*old);
                break;
            case Step::What::take:
                for (int i = 0; step.takes < 0 || i < step.takes; ++i) {
                    auto t = s.take();
                    if (!t) break;
                    run.taken.push_back(t->item);
                }
                break;
            case Step::What::settle: s.settle(); break;
        }
    }
    return run;
}

struct OrderCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> taken;
    std::vector<int> given_up;
};

TEST(FlowSchedule, MessagesLeaveInTheOrderTheirFilingsAskFor) {
    const OrderCase cases[] = {
        {"one flow keeps its order",
         {admit(1, 5), admit(2, 5), admit(3, 5), drain()},
         {1, 2, 3}, {}},
        {"small messages of each flow go together within its credit, the flows in turn",
         {admit(11, 1, kB, kQ / 2), admit(12, 1, kB, kQ / 2), admit(13, 1, kB, kQ / 2), admit(21, 2, kB, kQ / 2),
          admit(22, 2, kB, kQ / 2), drain()},
         {11, 12, 21, 22, 13}, {}},
        {"interactive goes before bulk; a flow whose next message is of the other lane goes on there",
         {admit(11, 1, kB), admit(21, 2, kB), admit(31, 3, kI), admit(32, 3, kB), admit(33, 3, kI), drain()},
         {31, 11, 21, 32, 33}, {}},
        {"reports go ahead of every flow, one of each kind, a newer one in the older one's place",
         {admit(1, 1), report(10, 0), report(20, 1), report(11, 0), drain()},
         {11, 20, 1}, {10}},
        {"a session's end gives up what waits in the flow it ends, and goes in its own flow's turn",
         {latest(1, 7, Picture::whole, Outcome::queued), admit(3, 8, kB, 10), ending(4, 6, 7), drain()},
         {4, 3}, {1}},
        {"an end of a flow with nothing waiting gives up nothing",
         {ending(4, 6, 7), admit(5, 7, kB), drain()},
         {4, 5}, {}},
        {"a whole picture takes the untaken one's place; once taken, the next waits again",
         {latest(1, 7, Picture::whole, Outcome::queued), latest(2, 7, Picture::whole, Outcome::replaced), take(),
          latest(3, 7, Picture::whole, Outcome::queued), drain()},
         {2, 3}, {1}},
        {"a delta past its flow's pictures is dropped, and so is every delta after it until a whole picture; a "
         "delta behind nothing is queued",
         {latest(1, 7, Picture::whole, Outcome::queued), latest(2, 7, Picture::delta, Outcome::dropped), take(),
          latest(3, 7, Picture::delta, Outcome::dropped), latest(4, 7, Picture::whole, Outcome::queued), take(),
          latest(5, 7, Picture::delta, Outcome::queued), drain()},
         {1, 4, 5}, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Played run = play(c.steps);
        EXPECT_EQ(run.taken, c.taken);
        EXPECT_EQ(run.given_up, c.given_up);
    }
}

// Bytes each flow has taken after each take, for a run where every flow always has its next message waiting.
struct Share {
    std::map<uint64_t, size_t> bytes;
    size_t most_apart = 0;  // the largest difference between two flows' bytes after any take
};

// Flows that always have something waiting, each of messages of its own size; `replace` flows get a newer picture
// in place of the untaken one before every take, as a helper's pictures do.
Share share(const std::map<uint64_t, size_t>& sizes, size_t takes, const std::vector<uint64_t>& replace = {}) {
    FlowSchedule<uint64_t> s({});
    std::map<uint64_t, size_t> queued;
    auto top_up = [&] {
        for (const auto& [flow, size] : sizes) {
            const bool picture = std::find(replace.begin(), replace.end(), flow) != replace.end();
            if (picture) {
                (void)s.admit_latest(flow, filing(flow, kB, size, Picture::whole));
            } else {
                while (queued[flow] < 2) {
                    (void)s.admit(flow, filing(flow, kB, size));
                    ++queued[flow];
                }
            }
        }
    };
    Share out;
    for (size_t i = 0; i < takes; ++i) {
        top_up();
        auto t = s.take();
        if (!t) break;
        out.bytes[t->item] += t->filing.bytes;
        if (queued[t->item] > 0) --queued[t->item];
        size_t low = SIZE_MAX, high = 0;
        for (const auto& [flow, size] : sizes) {
            low = std::min(low, out.bytes[flow]);
            high = std::max(high, out.bytes[flow]);
        }
        out.most_apart = std::max(out.most_apart, high - low);
    }
    return out;
}

// Flows of one lane share it by bytes, whatever their messages weigh: at every moment no flow is ahead of another
// by more than its largest message and a quantum; pictures replaced faster than the link takes them keep their
// share; a message of many quanta still goes.
TEST(FlowSchedule, FlowsShareTheirLaneByBytes) {
    struct Case {
        const char* name;
        std::map<uint64_t, size_t> sizes;
        std::vector<uint64_t> replace;
    };
    const Case cases[] = {
        {"a download's chunks beside pictures and a stream of small chunks", {{1, 65 * 1024}, {2, 37 * 1024}, {3, 3000}}, {}},
        {"messages far smaller than a quantum beside ones far larger", {{1, 100}, {2, 1 << 20}}, {}},
        {"pictures replaced before every take beside a download", {{1, 65 * 1024}, {2, 37 * 1024}, {3, 37 * 1024}}, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t largest = 0;
        for (const auto& [flow, size] : c.sizes) largest = std::max(largest, size);
        Share got = share(c.sizes, 20000, c.replace);
        EXPECT_LE(got.most_apart, largest + kQ);
        for (const auto& [flow, size] : c.sizes) EXPECT_GT(got.bytes[flow], 0u) << "flow " << flow;
    }
}

// Interactive messages go first, but not for ever: once they have taken the allowance while bulk waited, bulk has
// a turn, which buys interactive four times its weight.
TEST(FlowSchedule, BulkGetsATurnWhileInteractiveMessagesKeepComing) {
    const size_t quarter = kInteractiveAllowance / 4;
    std::vector<Step> steps{admit(100, 9, kB, quarter / 4), admit(101, 9, kB, quarter / 4)};
    for (int i = 1; i <= 7; ++i) steps.push_back(admit(i, static_cast<uint64_t>(i), kI, quarter));
    steps.push_back(drain());
    EXPECT_EQ(play(steps).taken, (std::vector<int>{1, 2, 3, 4, 100, 5, 101, 6, 7}));
}

// Whether a message has room: its lane under budget (taken messages count until settled, where the budgets say
// so), its flow under its own, a picture flow under its count of pictures.
TEST(FlowSchedule, RoomFollowsTheBudgets) {
    Budgets b;
    b.interactive = 10;
    b.bulk = 100;
    b.flow = 30;
    b.pictures = 1;
    b.until_settled = true;
    FlowSchedule<int> s(b);
    EXPECT_TRUE(s.room(filing(1, kI, 50)));  // an empty lane takes one message of any size
    (void)s.admit(1, filing(1, kI, 50));
    EXPECT_FALSE(s.room(filing(2, kI, 1)));
    EXPECT_TRUE(s.room(filing(3, kB, 1)));   // the other lane has its own budget
    ASSERT_TRUE(s.take());
    EXPECT_FALSE(s.room(filing(2, kI, 1)));  // taken, not yet written
    EXPECT_FALSE(s.lane_within_budget(kI));
    s.settle();
    EXPECT_TRUE(s.room(filing(2, kI, 1)));

    (void)s.admit(4, filing(4, kB, 20));
    (void)s.admit(5, filing(4, kB, 20));
    EXPECT_FALSE(s.room(filing(4, kB, 1)));  // its flow holds 40 > 30
    EXPECT_FALSE(s.flow_within_budget(4));
    EXPECT_TRUE(s.room(filing(6, kB, 1)));
    (void)s.admit(7, filing(8, kB, 5, Picture::whole));
    EXPECT_FALSE(s.room(filing(8, kB, 5, Picture::delta)));  // one picture waits already
    std::vector<int> cleared = s.clear();
    EXPECT_EQ(cleared.size(), 3u);
    EXPECT_FALSE(s.available());
    EXPECT_TRUE(s.room(filing(8, kB, 5, Picture::delta)));
}

}  // namespace
}  // namespace tarq::flow_schedule
