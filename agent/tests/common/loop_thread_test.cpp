// Loops on threads of their own: what a loop holds goes before its end is told, and loops, however many, leave the
// blocking pool to the short jobs.
#include "common/loop_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/runtime.hpp"

namespace tarq::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `task` on an io_context of its own until it is done (at most 30 s).
template <class T>
std::optional<T> run_task(std::function<asio::awaitable<T>()> task) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);  // the end comes from another thread, outside Asio's count of work
    std::optional<T> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out = co_await task();
            work.reset();
        },
        asio::detached);
    io.run_for(30s);
    return out;
}

// What the body holds goes before its end is told, whether it returned or panicked: a loop that reports its end has
// its back-end released already.
TEST(LoopThread, TheBodyIsReleasedBeforeItsEndIsTold) {
    struct Case {
        std::string name;
        bool panics;
    };
    for (const auto& c : {Case{"returns", false}, Case{"panics", true}}) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        auto thread = LoopThread::start("test loop", [held = std::move(held), panics = c.panics] {
            if (panics) throw std::runtime_error("encoder blew up");
        });
        ASSERT_TRUE(thread.ok()) << thread.error().chain_text();
        auto end = run_task<ThreadEnd>([&thread]() -> asio::awaitable<ThreadEnd> { return thread->join(); });
        ASSERT_TRUE(end.has_value()) << "the end never came";
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(end->panic.has_value(), c.panics);
        if (c.panics) {
            EXPECT_EQ(*end->panic, "encoder blew up");
        }
        EXPECT_FALSE(end->not_run);
    }
}

// More loops than the pool has threads, all running: a short job still gets a thread and ends, where loops on the
// pool would hold every thread and leave it queued behind them for as long as they run.
TEST(LoopThread, LoopsHoldNoThreadOfTheBlockingPool) {
    std::mutex mutex;
    std::condition_variable changed;
    size_t running = 0;
    bool release = false;
    std::vector<LoopThread> loops;
    for (size_t i = 0; i < kBlockingPoolThreads + 1; ++i) {
        auto loop = LoopThread::start("test loop", [&] {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait_for(lock, 30s, [&] { return release; });
        });
        ASSERT_TRUE(loop.ok()) << loop.error().chain_text();
        loops.push_back(std::move(loop).value());
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return running == kBlockingPoolThreads + 1; }));
    }
    auto job = run_task<bool>([&]() -> asio::awaitable<bool> {
        co_return co_await spawn_blocking([&] {
            std::lock_guard lock(mutex);
            return !release;  // ran while every loop still held
        });
    });
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(job, std::optional<bool>(true));
    for (auto& loop : loops) {
        auto end = run_task<ThreadEnd>([&loop]() -> asio::awaitable<ThreadEnd> { return loop.join(); });
        EXPECT_TRUE(end && !end->panic && !end->not_run);
    }
}

}  // namespace
}  // namespace tarq::runtime
