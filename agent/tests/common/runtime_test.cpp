#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tarq::runtime {
namespace {

namespace asio = boost::asio;

TEST(Runtime, BlockOnRunsTheTaskOnAWorkerAndBlockingWorkOnThePool) {
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt.ok());
    auto caller = std::this_thread::get_id();
    std::thread::id task_thread, pool_thread, after_thread;
    auto status = (*rt)->block_on([&]() -> asio::awaitable<Status> {
        task_thread = std::this_thread::get_id();
        int v = co_await spawn_blocking([&] {
            pool_thread = std::this_thread::get_id();
            return 41;
        });
        after_thread = std::this_thread::get_id();
        co_await spawn_blocking([] {});
        if (v != 41) co_return Error("wrong value");
        co_return Error("role failed").context("outer");
    }());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain_text(), "outer: role failed");
    EXPECT_NE(task_thread, caller);
    EXPECT_NE(pool_thread, task_thread);
    EXPECT_NE(after_thread, pool_thread);  // resumed on the runtime, not on the pool
}

TEST(Runtime, ExceptionsFromBlockingWorkReachTheAwaitingTask) {
    auto rt = Runtime::build(1);
    ASSERT_TRUE(rt.ok());
    auto status = (*rt)->block_on([]() -> asio::awaitable<Status> {
        try {
            co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            co_return Error(e.what());
        }
        co_return Status{};
    }());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "disk gone");
}

TEST(Runtime, APanickingTaskEndsOnlyItselfAndGuardTurnsItIntoAValue) {
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt.ok());
    ::testing::internal::CaptureStderr();
    // A detached task that panics: the worker reports it and goes on.
    asio::co_spawn((*rt)->executor(), []() -> asio::awaitable<void> {
        crashlog::panic("detached task broke");
        co_return;
    }, asio::detached);
    auto status = (*rt)->block_on([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        auto out = co_await guard([]() -> asio::awaitable<int> {
            crashlog::panic("session invariant");
            co_return 1;
        }());
        if (auto* p = std::get_if<crashlog::Panicked>(&out)) co_return Error("session task panicked: " + p->message);
        co_return Status{};
    }());
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "session task panicked: session invariant");
    EXPECT_NE(err.find("detached task broke"), std::string::npos) << err;
}

TEST(Runtime, APanicInTheTopLevelTaskReachesTheStartupThread) {
    auto rt = Runtime::build(1);
    ASSERT_TRUE(rt.ok());
    ::testing::internal::CaptureStderr();
    EXPECT_THROW((*rt)->block_on([]() -> asio::awaitable<Status> {
        crashlog::panic("top level");
        co_return Status{};
    }()),
                 crashlog::Panic);
    ::testing::internal::GetCapturedStderr();
    (*rt)->shutdown();
}

TEST(Runtime, ShutdownWaitsForRunningBlockingWork) {
    auto rt = Runtime::build(1);
    ASSERT_TRUE(rt.ok());
    std::atomic<bool> finished{false};
    std::promise<void> started;
    asio::co_spawn((*rt)->executor(), [&]() -> asio::awaitable<void> {
        co_await spawn_blocking([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished = true;
        });
    }, asio::detached);
    started.get_future().wait();
    (*rt)->shutdown();
    EXPECT_TRUE(finished);
}


TEST(Runtime, LongBlockingJobsDoNotWaitForEachOther) {
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt.ok());
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    // Each job waits until both are running: they must be on two pool threads at once.
    auto rendezvous = [&] {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; });
    };
    auto status = (*rt)->block_on([&]() -> asio::awaitable<Status> {
        co_await spawn_blocking([] {});  // leaves one idle pool thread behind
        auto ex = co_await asio::this_coro::executor;
        std::promise<bool> other;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { other.set_value(co_await spawn_blocking(rendezvous)); },
                       asio::detached);
        bool mine = co_await spawn_blocking(rendezvous);
        bool theirs = other.get_future().get();
        co_return mine && theirs ? Status{} : Status(Error("jobs ran one after the other"));
    }());
    EXPECT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace tarq::runtime
