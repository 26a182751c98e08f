// The bounded queue's promises: order, waiting for room, drain after the last sender, failure once the receiver
// is gone, for coroutines and plain threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_queue.hpp"
#include "testing/poll_until.hpp"

namespace tarq {
namespace {

namespace asio = boost::asio;
using Queue = std::pair<bounded_queue::Sender<int>, bounded_queue::Receiver<int>>;

// Whether thread `tid` of this process sleeps (waits for a lock or a condition), as /proc tells.
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Runs `body` as a coroutine on a fresh io_context until everything it started is done.
template <class F>
void run_coro(F body) {
    asio::io_context io;
    asio::co_spawn(io, body(), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
}

asio::awaitable<void> yield_a_while() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
}

TEST(BoundedQueue, ReceiverWaitsAndGetsMessagesInOrder) {
    auto [tx, rx] = bounded_queue::make<int>(4);
    std::vector<int> got;
    asio::io_context io;
    asio::co_spawn(io, [&rx = rx, &got]() -> asio::awaitable<void> {
        for (;;) {
            std::optional<int> v = co_await rx.receive();
            if (!v) co_return;
            got.push_back(*v);
        }
    }, asio::detached);
    asio::co_spawn(io, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
            co_await yield_a_while();
            auto r = co_await tx.send(i);
            EXPECT_TRUE(r.ok());
        }
        tx.reset();
    }, asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(BoundedQueue, FullQueueHoldsTheSenderUntilThereIsRoomAndKeepsOrder) {
    auto [tx, rx] = bounded_queue::make<int>(64);
    bool sixty_fifth_done = false;
    run_coro([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
        for (int i = 0; i < 64; ++i) EXPECT_TRUE((co_await tx.send(i)).ok());
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto r = co_await tx.send(64);
            EXPECT_TRUE(r.ok());
            sixty_fifth_done = true;
        }, asio::detached);
        co_await yield_a_while();
        EXPECT_FALSE(sixty_fifth_done);
        EXPECT_EQ(rx.size(), 64u);
        for (int i = 0; i < 65; ++i) {
            std::optional<int> v = co_await rx.receive();
            EXPECT_EQ(v, i);
        }
        co_await yield_a_while();
        EXPECT_TRUE(sixty_fifth_done);
    });
}

TEST(BoundedQueue, LastSenderGoneLetsTheReceiverDrainFirst) {
    auto [tx, rx] = bounded_queue::make<int>(8);
    run_coro([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
        auto clone = tx;
        EXPECT_TRUE((co_await tx.send(1)).ok());
        EXPECT_TRUE((co_await clone.send(2)).ok());
        tx.reset();
        clone.reset();
        std::optional<int> a = co_await rx.receive();
        std::optional<int> b = co_await rx.receive();
        std::optional<int> end = co_await rx.receive();
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 2);
        EXPECT_FALSE(end);
    });
}

TEST(BoundedQueue, ReceiverGoneFailsEverySenderAtOnceAndHandsTheMessageBack) {
    auto [tx, rx] = bounded_queue::make<int>(1);
    std::optional<int> handed_back;
    run_coro([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await tx.send(1)).ok());
        auto waiting = tx;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&, waiting]() mutable -> asio::awaitable<void> {
            auto r = co_await waiting.send(2);  // the queue is full: this waits
            EXPECT_FALSE(r.ok());
            if (!r.ok()) handed_back = r.take_back();
        }, asio::detached);
        co_await yield_a_while();
        EXPECT_FALSE(handed_back);
        rx.close();
        co_await yield_a_while();
        EXPECT_EQ(handed_back, 2);
        auto later = co_await tx.send(3);
        EXPECT_FALSE(later.ok());
        EXPECT_EQ(later.take_back(), 3);
        EXPECT_TRUE(tx.is_closed());
    });
}

TEST(BoundedQueue, BlockingSendFromAPlainThreadWaitsForRoom) {
    auto [tx, rx] = bounded_queue::make<int>(2);
    std::thread producer([tx = tx]() mutable {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(tx.send_blocking(i).ok());
    });
    tx.reset();
    std::vector<int> got;
    run_coro([&, &rx = rx]() -> asio::awaitable<void> {
        for (;;) {
            std::optional<int> v = co_await rx.receive();
            if (!v) break;
            got.push_back(*v);
        }
    });
    producer.join();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedQueue, BlockingSendFailsOnceTheReceiverIsDropped) {
    auto [tx, rx] = bounded_queue::make<int>(1);
    ASSERT_TRUE(tx.send_blocking(1).ok());
    std::thread closer([&rx = rx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rx.close();
    });
    auto r = tx.send_blocking(2);
    closer.join();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.take_back(), 2);
}

TEST(BoundedQueue, TrySendNeverWaits) {
    auto [tx, rx] = bounded_queue::make<int>(1);
    EXPECT_TRUE(tx.try_send(1).ok());
    auto full = tx.try_send(2);
    EXPECT_FALSE(full.ok());
    EXPECT_EQ(full.take_back(), 2);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_TRUE(tx.try_send(3).ok());
}

// A superseding message never waits, goes ahead of the queued ones, replaces an untaken one of its kind in that
// one's turn, wakes a waiting receiver, counts for the drain at the end, and fails once the receiver is gone.
TEST(BoundedQueue, SupersedingMessagesGoAheadOneOfEachKind) {
    auto [tx, rx] = bounded_queue::make<int>(2);
    ASSERT_TRUE(tx.try_send(1).ok());
    ASSERT_TRUE(tx.try_send(2).ok());
    EXPECT_TRUE(tx.send_superseding(10, 0).ok());  // the queue is full: it does not wait
    EXPECT_TRUE(tx.send_superseding(20, 1).ok());
    EXPECT_TRUE(tx.send_superseding(11, 0).ok());  // in place of 10, ahead of 20
    EXPECT_EQ(tx.queued(), 4u);
    EXPECT_EQ(rx.try_receive_superseding(), 11);
    EXPECT_EQ(rx.try_receive(), 20);
    EXPECT_EQ(rx.try_receive_superseding(), std::nullopt);
    EXPECT_EQ(rx.try_receive(), 1);

    std::vector<int> got;
    run_coro([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            for (;;) {
                std::optional<int> v = co_await rx.receive();
                if (!v) co_return;
                got.push_back(*v);
            }
        }, asio::detached);
        co_await yield_a_while();
        EXPECT_TRUE(tx.send_superseding(30, 0).ok());  // wakes the waiting receiver
        co_await yield_a_while();
        EXPECT_TRUE(tx.send_superseding(40, 2).ok());
        tx.reset();  // the last sender: what is left drains first
    });
    EXPECT_EQ(got, (std::vector<int>{2, 30, 40}));

    auto [tx2, rx2] = bounded_queue::make<int>(2);
    rx2.close();
    auto r = tx2.send_superseding(5, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.take_back(), 5);
}

// --- Flows, lanes and budgets -----------------------------------------------------------------------------------

// A message that says how it is filed.
struct Msg {
    int id = 0;
    uint64_t flow = 1;
    bounded_queue::Lane lane = bounded_queue::Lane::interactive;
    size_t bytes = 1;
    bounded_queue::Picture picture = bounded_queue::Picture::none;
    std::optional<uint64_t> ends;
};
bounded_queue::Filing file_msg(const Msg& m) { return {m.flow, m.lane, m.bytes, m.picture, m.ends}; }

constexpr auto kInteractive = bounded_queue::Lane::interactive;
constexpr auto kBulk = bounded_queue::Lane::bulk;

bounded_queue::Budgets budgets(size_t interactive, size_t bulk, size_t flow = bounded_queue::kUnbounded,
                               size_t pictures = 1) {
    bounded_queue::Budgets b;
    b.interactive = interactive;
    b.bulk = bulk;
    b.flow = flow;
    b.pictures = pictures;
    b.until_settled = true;
    return b;
}

std::vector<int> drain(bounded_queue::Receiver<Msg>& rx) {
    std::vector<int> ids;
    while (auto m = rx.try_receive()) ids.push_back(m->id);
    return ids;
}

// The queue gives its messages in the schedule's order (common/flow_schedule): interactive first, the flows of a
// lane sharing it by bytes (these weigh a byte each, so a flow's turn takes all it has), each flow in its order,
// a flow whose next message is of the other lane going on there.
TEST(BoundedQueueFlows, MessagesComeInTheSchedulesOrder) {
    auto [tx, rx] = bounded_queue::make<Msg>(budgets(1000, 1000), file_msg);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(Msg{10 + i, 1, kBulk}).ok());
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(tx.try_send(Msg{20 + i, 2, kBulk}).ok());
    ASSERT_TRUE(tx.try_send(Msg{31, 3, kInteractive}).ok());
    ASSERT_TRUE(tx.try_send(Msg{32, 3, kBulk}).ok());    // flow 3 goes on in bulk after its interactive one
    ASSERT_TRUE(tx.try_send(Msg{33, 3, kInteractive}).ok());
    EXPECT_EQ(drain(rx), (std::vector<int>{31, 11, 12, 13, 21, 22, 32, 33}));
}

// A message that takes its lane over budget holds its sender until the receiver settles it (has written it), not
// merely takes it; meanwhile a second sender of that lane waits for room, one of the other lane does not; a
// receiver that goes lets the held sender go and hands the waiting one its message back.
TEST(BoundedQueueFlows, AMessageOverItsLanesBudgetHoldsItsSenderUntilWritten) {
    auto [tx, rx] = bounded_queue::make<Msg>(budgets(10, 100), file_msg);
    bool big_done = false, second_done = false, small_done = false, fourth_done = false, late_done = false;
    std::optional<Msg> handed_back;
    run_coro([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sending = [&](Msg m, bool& done) -> asio::awaitable<void> {
            auto r = co_await tx.send(m);
            if (!r.ok()) handed_back = r.take_back();
            done = true;
        };
        asio::co_spawn(ex, sending(Msg{1, 1, kBulk, 150}, big_done), asio::detached);
        co_await yield_a_while();
        EXPECT_FALSE(big_done);  // queued, and over budget
        asio::co_spawn(ex, sending(Msg{2, 2, kBulk, 10}, second_done), asio::detached);
        asio::co_spawn(ex, sending(Msg{3, 3, kInteractive, 5}, small_done), asio::detached);
        co_await yield_a_while();
        EXPECT_FALSE(second_done);
        EXPECT_TRUE(small_done);
        EXPECT_EQ(rx.size(), 2u);  // the big one and the small one; the second waits for room

        EXPECT_EQ(rx.try_receive()->id, 3);
        EXPECT_EQ(rx.try_receive()->id, 1);
        co_await yield_a_while();
        EXPECT_FALSE(big_done);  // taken, but not written yet
        EXPECT_FALSE(second_done);
        rx.settle();
        co_await yield_a_while();
        EXPECT_TRUE(big_done);
        EXPECT_TRUE(second_done);
        EXPECT_EQ(rx.try_receive()->id, 2);

        asio::co_spawn(ex, sending(Msg{4, 4, kBulk, 500}, fourth_done), asio::detached);
        asio::co_spawn(ex, sending(Msg{5, 5, kBulk, 1}, late_done), asio::detached);
        co_await yield_a_while();
        EXPECT_FALSE(fourth_done);
        EXPECT_FALSE(late_done);
        rx.close();
        co_await yield_a_while();
        EXPECT_TRUE(fourth_done);
        EXPECT_TRUE(late_done);
    });
    ASSERT_TRUE(handed_back);
    EXPECT_EQ(handed_back->id, 5);
}

// A flow over its own budget holds its sender until enough of it is taken; another flow of the lane goes on. The
// same from a plain thread. (Each message is larger than a flow's credit for a turn, so each flow sends one a turn.)
TEST(BoundedQueueFlows, AFlowOverItsBudgetHoldsOnlyItsOwnSender) {
    constexpr size_t kBytes = bounded_queue::kQuantumBytes + 1000;
    auto [tx, rx] = bounded_queue::make<Msg>(budgets(10 * kBytes, 10 * kBytes, kBytes + kBytes / 2), file_msg);
    std::atomic<int> sent{0};
    std::atomic<pid_t> producer_tid{0};
    std::thread producer([tx = tx, &sent, &producer_tid]() mutable {
        producer_tid = ::gettid();
        for (int i = 1; i <= 4; ++i) {
            ASSERT_TRUE(tx.send_blocking(Msg{i, 1, kBulk, kBytes}).ok());
            ++sent;
        }
    });
    // One waiting: the second takes the flow over its budget, so its sender is held there, asleep once its message
    // is queued. A sender not held would go on to the third send, and sleep there waiting for room.
    ASSERT_TRUE(testing::poll_until([&] { return rx.size() >= 2 && producer_tid != 0 && asleep(producer_tid); },
                                    std::chrono::seconds(10)));
    EXPECT_EQ(sent.load(), 1);
    ASSERT_TRUE(tx.try_send(Msg{50, 2, kBulk, kBytes}).ok());
    std::vector<int> got;
    while (got.size() < 5) {
        if (auto m = rx.try_receive()) {
            got.push_back(m->id);
            rx.settle();
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(got, (std::vector<int>{1, 50, 2, 3, 4}));
}

// A picture that stands alone replaces its flow's untaken pictures; a delta is given up once its flow has its
// pictures waiting, and so is every later delta until a picture that stands alone comes; `send` of a picture waits
// for its flow to have room, and is never held once its picture is queued.
TEST(BoundedQueueFlows, PicturesGiveWayToNewerOnes) {
    using bounded_queue::Outcome;
    using bounded_queue::Picture;
    auto [tx, rx] = bounded_queue::make<Msg>(budgets(1000, 1000, bounded_queue::kUnbounded, 2), file_msg);
    auto latest = [&tx = tx](int id, Picture p) { return tx.send_latest(Msg{id, 7, kBulk, 10, p}).outcome(); };
    EXPECT_EQ(latest(1, Picture::whole), Outcome::queued);
    EXPECT_EQ(latest(2, Picture::delta), Outcome::queued);
    EXPECT_EQ(latest(3, Picture::delta), Outcome::dropped);  // two wait already
    EXPECT_EQ(rx.try_receive()->id, 1);
    EXPECT_EQ(latest(4, Picture::delta), Outcome::dropped);  // skipping to a picture that stands alone
    EXPECT_EQ(latest(5, Picture::whole), Outcome::replaced);  // in place of 2
    EXPECT_EQ(latest(6, Picture::delta), Outcome::queued);
    EXPECT_EQ(drain(rx), (std::vector<int>{5, 6}));
    rx.settle();

    bool queued = false;
    run_coro([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;  // not inside the spawn: g++ 12 co_await temporaries
        EXPECT_EQ(tx.send_latest(Msg{7, 7, kBulk, 10, Picture::whole}).outcome(), Outcome::queued);
        EXPECT_EQ(tx.send_latest(Msg{8, 7, kBulk, 10, Picture::delta}).outcome(), Outcome::queued);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto r = co_await tx.send(Msg{9, 7, kBulk, 10, Picture::delta});
            EXPECT_TRUE(r.ok());
            queued = true;
        }, asio::detached);
        co_await yield_a_while();
        EXPECT_FALSE(queued);  // its flow has its two pictures waiting
        EXPECT_EQ(rx.try_receive()->id, 7);
        co_await yield_a_while();
        EXPECT_TRUE(queued);  // queued behind 8, and not held till written
        EXPECT_EQ(drain(rx), (std::vector<int>{8, 9}));
    });
}

// A picture that replaces untaken ones takes their turn among the lane's flows: pictures that replace each other
// faster than the receiver takes messages still get every other turn beside a flow of many messages.
TEST(BoundedQueueFlows, AReplacingPictureKeepsTheTurnOfThoseItReplaces) {
    using bounded_queue::Picture;
    // Each message is larger than a flow's credit for a turn, so each flow sends one a turn.
    constexpr size_t kBytes = bounded_queue::kQuantumBytes + 1000;
    auto [tx, rx] =
        bounded_queue::make<Msg>(budgets(10 * kBytes, 10 * kBytes, bounded_queue::kUnbounded, 1), file_msg);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(Msg{10 + i, 1, kBulk, kBytes}).ok());
    auto latest = [&tx = tx](int id) { return tx.send_latest(Msg{id, 7, kBulk, kBytes, Picture::whole}); };
    ASSERT_TRUE(latest(71).ok());
    std::vector<int> got;
    auto take = [&rx = rx, &got] {
        auto m = rx.try_receive();
        got.push_back(m ? m->id : 0);  // 0: nothing waited
        rx.settle();
    };
    take();
    EXPECT_TRUE(latest(72).replaced());
    take();
    ASSERT_TRUE(latest(73).ok());
    take();
    EXPECT_TRUE(latest(74).replaced());
    take();
    take();
    EXPECT_EQ(got, (std::vector<int>{11, 72, 12, 74, 13}));
}

// A session's end gives up its pictures still waiting (and lets their held senders go), and goes out first.
TEST(BoundedQueueFlows, AnEndGivesUpThePicturesItEnds) {
    using bounded_queue::Picture;
    auto [tx, rx] = bounded_queue::make<Msg>(budgets(1000, 1000, bounded_queue::kUnbounded, 2), file_msg);
    ASSERT_TRUE(tx.send_latest(Msg{1, 7, kBulk, 10, Picture::whole}).ok());
    ASSERT_TRUE(tx.send_latest(Msg{2, 7, kBulk, 10, Picture::delta}).ok());
    ASSERT_TRUE(tx.try_send(Msg{3, 8, kBulk, 10}).ok());
    Msg end{4, 6, kInteractive, 1};
    end.ends = 7;
    ASSERT_TRUE(tx.try_send(end).ok());
    EXPECT_EQ(drain(rx), (std::vector<int>{4, 3}));
}

// What will never reach the receiver goes to the queue's `undelivered` function instead of back to its sender:
// the messages still queued and the sender waiting for room when the receiver goes, the sends after, and what the
// receiver gives back unused; not a picture replaced by a newer one, nor one a session's end gave up.
TEST(BoundedQueueFlows, WhatIsNeverDeliveredGoesToTheUndeliveredFunction) {
    using bounded_queue::Picture;
    std::vector<int> lost;
    auto [tx, rx] = bounded_queue::make<Msg>(budgets(2, 1000), file_msg, [&lost](Msg m) { lost.push_back(m.id); });
    ASSERT_TRUE(tx.send_latest(Msg{1, 7, kBulk, 10, Picture::whole}).ok());
    EXPECT_TRUE(tx.send_latest(Msg{2, 7, kBulk, 10, Picture::whole}).replaced());
    ASSERT_TRUE(tx.try_send(Msg{3, 1, kInteractive}).ok());
    ASSERT_TRUE(tx.try_send(Msg{4, 1, kInteractive}).ok());
    ASSERT_TRUE(tx.send_superseding(Msg{5, 2, kInteractive}, 0).ok());
    auto taken = rx.try_receive();  // the report, ahead of all
    ASSERT_TRUE(taken);
    rx.give_back(std::move(*taken));
    EXPECT_EQ(lost, (std::vector<int>{5}));

    bool refused = false;
    run_coro([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;  // not inside the spawn: g++ 12 co_await temporaries
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto r = co_await tx.send(Msg{6, 1, kInteractive});  // the interactive lane is full: waits for room
            refused = !r.ok() && r.outcome() == bounded_queue::Outcome::closed;
        }, asio::detached);
        co_await yield_a_while();
        rx.close();
        co_await yield_a_while();
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(tx.try_send(Msg{7, 1, kInteractive}).ok());
    EXPECT_FALSE(tx.send_latest(Msg{8, 7, kBulk, 10, Picture::whole}).ok());
    std::sort(lost.begin() + 1, lost.end());
    EXPECT_EQ(lost, (std::vector<int>{5, 2, 3, 4, 6, 7, 8}));
}

}  // namespace
}  // namespace tarq
