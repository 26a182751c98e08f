// The bounded queue's promises: order, waiting for room, drain after the last sender, failure once the receiver
// is gone, for coroutines and plain threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/bounded_queue.hpp"

namespace tarq {
namespace {

namespace asio = boost::asio;
using Queue = std::pair<bounded_queue::Sender<int>, bounded_queue::Receiver<int>>;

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
        auto ex = co_await asio::this_coro::executor;  // not inside the spawn: g++ 12 co_await temporaries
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
        auto ex = co_await asio::this_coro::executor;  // not inside the spawn: g++ 12 co_await temporaries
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
        auto ex = co_await asio::this_coro::executor;  // not inside the spawn: g++ 12 co_await temporaries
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

// A send until taken is done only once the receiver has taken its message, whether it queued at once or waited for
// room, and not when an earlier message is taken; a receiver that goes discards the message and ends the wait; once
// the receiver is gone it fails and hands the message back.
TEST(BoundedQueue, SendUntilTakenEndsWhenItsMessageIsTaken) {
    auto [tx, rx] = bounded_queue::make<int>(2);
    bool first_done = false, third_done = false, fourth_done = false;
    std::vector<int> got;
    run_coro([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;  // not inside the spawn: g++ 12 co_await temporaries
        auto until_taken = [&](int value, bool& done) -> asio::awaitable<void> {
            auto r = co_await tx.send_until_taken(value);
            EXPECT_TRUE(r.ok());
            done = true;
        };
        asio::co_spawn(ex, until_taken(1, first_done), asio::detached);  // room: queued at once
        co_await yield_a_while();
        EXPECT_TRUE((co_await tx.send(2)).ok());
        asio::co_spawn(ex, until_taken(3, third_done), asio::detached);  // full: waits for room
        co_await yield_a_while();
        EXPECT_FALSE(first_done);
        EXPECT_FALSE(third_done);

        got.push_back(*rx.try_receive());
        co_await yield_a_while();
        EXPECT_TRUE(first_done);
        EXPECT_FALSE(third_done);  // it has room now, but it is not taken
        got.push_back(*rx.try_receive());
        co_await yield_a_while();
        EXPECT_FALSE(third_done);
        got.push_back(*rx.try_receive());
        co_await yield_a_while();
        EXPECT_TRUE(third_done);

        asio::co_spawn(ex, until_taken(4, fourth_done), asio::detached);
        co_await yield_a_while();
        EXPECT_FALSE(fourth_done);
        rx.close();  // 4 goes with the queue
        co_await yield_a_while();
        EXPECT_TRUE(fourth_done);
        auto later = co_await tx.send_until_taken(5);
        EXPECT_FALSE(later.ok());
        if (!later.ok()) {
            EXPECT_EQ(later.take_back(), 5);
        }
    });
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace tarq
