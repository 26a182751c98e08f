#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "common/loop_thread.hpp"
#include "testing/poll_until.hpp"
#include "testing/sanitizer.hpp"

namespace tarq::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Copies of `SlowToLeave` alive now, and whether this thread lets go of them slowly (as a descheduled thread would).
std::atomic<int> g_live_executors{0};
thread_local bool t_leave_slowly = false;

// An io_context's executor that counts its copies; a thread that leaves slowly takes 100 ms to drop one, which
// widens the moment between a job's posting its completion and its letting go of the executor.
class SlowToLeave {
public:
    explicit SlowToLeave(asio::io_context& io) : inner_(io.get_executor()) { ++g_live_executors; }
    SlowToLeave(const SlowToLeave& other) noexcept : inner_(other.inner_) { ++g_live_executors; }
    SlowToLeave& operator=(const SlowToLeave& other) noexcept {
        inner_ = other.inner_;
        return *this;
    }
    ~SlowToLeave() {
        if (t_leave_slowly) std::this_thread::sleep_for(100ms);
        --g_live_executors;
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    SlowToLeave require(asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F f) const {
        asio::require(inner_, asio::execution::blocking.never).execute(std::move(f));
    }
    bool operator==(const SlowToLeave& other) const noexcept { return inner_ == other.inner_; }
    bool operator!=(const SlowToLeave& other) const noexcept { return !(*this == other); }

private:
    asio::io_context::executor_type inner_;
};

// An io_context that a test made itself goes only when no blocking job that completes on it holds its executor:
// the job that posted the completion may still be dropping its copy when the awaiting task has long finished.
TEST(SpawnBlocking, AnIoContextOutlivesEveryJobThatCompletesOnIt) {
    for (bool on_strand : {false, true}) {
        {
            asio::io_context io;
            auto task = []() -> asio::awaitable<void> { co_await spawn_blocking([] { t_leave_slowly = true; }); };
            if (on_strand) {
                asio::co_spawn(asio::make_strand(SlowToLeave(io)), task, asio::detached);
            } else {
                asio::co_spawn(SlowToLeave(io), task, asio::detached);
            }
            io.run();  // returns once the task is done
        }
        EXPECT_EQ(g_live_executors.load(), 0) << (on_strand ? "on a strand" : "on the io_context");
        // Where the fault is, the late job is waited out so that the next round starts clean.
        testing::poll_until([] { return g_live_executors.load() == 0; }, 3s, 10ms);
        g_live_executors = 0;
    }
}

// Stopped and destroyed while a job still runs, the io_context waits for that job and drops its completion.
TEST(SpawnBlocking, AnIoContextStoppedUnderARunningJobGoesOnlyAfterIt) {
    std::atomic<bool> finished{false}, resumed{false};
    std::promise<void> started;
    {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await spawn_blocking([&] {
                started.set_value();
                std::this_thread::sleep_for(100ms);
                finished = true;
            });
            resumed = true;
        }, asio::detached);
        std::thread running([&] { io.run(); });
        started.get_future().wait();
        io.stop();
        running.join();
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resumed);
}

// A completion handed to another thread that lets it go unfired, as a foreign library drops a callback it will never
// call: the awaiting coroutine still resumes (and finds nothing came), wherever the last copy goes. The code after
// its await runs, so whatever that coroutine owes its caller is not lost with it.
TEST(HeldCompletion, ACompletionLetGoUnfiredStillResumesItsWaiter) {
    enum class Dropped { on_the_calling_thread, on_another_thread };
    for (Dropped where : {Dropped::on_the_calling_thread, Dropped::on_another_thread}) {
        asio::io_context io;
        auto work = asio::make_work_guard(io);  // nothing of Asio's waits while the completion is away
        bool resumed = false;
        std::optional<int> value;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [&](auto handler) {
                    auto completion =
                        std::make_shared<detail::HeldCompletion<decltype(handler)>>(std::move(handler));
                    std::function<void(int)> done = [&value, completion](int v) {
                        value = v;
                        completion->fire();
                    };
                    if (where == Dropped::on_another_thread) std::thread([done = std::move(done)] {}).detach();
                },
                asio::use_awaitable);
            resumed = true;
            work.reset();
        }, asio::detached);
        io.run_for(10s);  // returns once the task is done
        EXPECT_TRUE(resumed) << (where == Dropped::on_another_thread ? "dropped on another thread" : "dropped at once");
        EXPECT_FALSE(value);
    }
}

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

// The job holds nothing of its caller's frame, and what the callable captured goes with that frame, on the caller's
// side: a capture's last owner is never let go on a pool thread, where it would race the caller's own state.
TEST(Runtime, ABlockingJobsCapturesEndOnTheCallersSide) {
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt.ok());
    for (int round = 0; round < 20; ++round) {
        std::atomic<std::thread::id> ended_on{};
        std::thread::id pool_thread, after_thread;
        auto status = (*rt)->block_on([&]() -> asio::awaitable<Status> {
            std::shared_ptr<int> capture(new int(7), [&](const int* p) {
                ended_on = std::this_thread::get_id();
                delete p;
            });
            auto job = [capture = std::move(capture), &pool_thread] {
                pool_thread = std::this_thread::get_id();
                return *capture;
            };
            int v = co_await spawn_blocking(std::move(job));
            after_thread = std::this_thread::get_id();
            co_return v == 7 ? Status{} : Status(Error("wrong value"));
        }());
        ASSERT_TRUE(status.ok());
        EXPECT_NE(ended_on.load(), pool_thread) << round;
        EXPECT_EQ(ended_on.load(), after_thread) << round;
    }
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
    // A detached task that panics: it is reported and the worker goes on.
    spawn_detached((*rt)->executor(), "broken task", []() -> asio::awaitable<void> {
        throw std::logic_error("detached task broke");
        co_return;
    }());
    auto status = (*rt)->block_on([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        auto out = co_await guard([]() -> asio::awaitable<int> {
            throw std::logic_error("session invariant");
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

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(Runtime, ADetachedTaskThatFailsIsReportedWithItsNameAndWhereItStarted) {
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt.ok());
    ::testing::internal::CaptureStderr();
    const auto spawned_at = std::source_location::current();
    spawn_detached((*rt)->executor(), "test worker", []() -> asio::awaitable<void> {
        throw std::runtime_error("lost the thread");
        co_return;
    }(), spawned_at);
    // A task that ends well reports nothing.
    spawn_detached((*rt)->executor(), "quiet worker", []() -> asio::awaitable<void> { co_return; }());
    auto status = (*rt)->block_on([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        co_return Status{};
    }());
    (*rt)->shutdown();
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok());
    const std::string where = "agent/tests/common/runtime_test.cpp:" + std::to_string(spawned_at.line());
    EXPECT_EQ(occurrences(err, "task test worker (spawned at " + where), 1u) << err;
    EXPECT_EQ(occurrences(err, "panicked:\nlost the thread"), 1u) << err;
    EXPECT_EQ(occurrences(err, "quiet worker"), 0u) << err;
}

TEST(Runtime, APanicInTheTopLevelTaskReachesTheStartupThread) {
    auto rt = Runtime::build(1);
    ASSERT_TRUE(rt.ok());
    ::testing::internal::CaptureStderr();
    EXPECT_THROW((void)(*rt)->block_on([]() -> asio::awaitable<Status> {
        throw std::logic_error("top level");
        co_return Status{};
    }()),
                 std::logic_error);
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

asio::awaitable<long> next_of(long i) { co_return i + 1; }

// Awaits a child coroutine, then lets another worker resume it, `rounds` times; the children's sum.
asio::awaitable<long> hop_between_workers(int rounds) {
    auto ex = co_await asio::this_coro::executor;
    long sum = 0;
    for (int i = 0; i < rounds; ++i) {
        sum += co_await next_of(i);
        co_await asio::post(ex, asio::use_awaitable);
    }
    co_return sum;
}

// Asio keeps ended coroutine frames for reuse, in a cache of each thread's own (g++'s builds; clang's and the
// sanitizers' take each frame from the heap): coroutines that allocate frames while they move between workers get
// frames of their own. A build that took one thread's cache for another's (clang 16's, see CMakeLists.txt) crashes.
TEST(Runtime, CoroutinesMovingBetweenWorkersKeepTheirFramesApart) {
    auto rt = Runtime::build(4);
    ASSERT_TRUE(rt.ok());
    constexpr int kRounds = 2000;
    std::vector<std::future<long>> sums;
    for (int c = 0; c < 32; ++c)
        sums.push_back(asio::co_spawn((*rt)->executor(), hop_between_workers(kRounds), asio::use_future));
    for (auto& sum : sums) {
        ASSERT_EQ(sum.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(sum.get(), long{kRounds} * (kRounds + 1) / 2);
    }
}

size_t thread_count() {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// A burst of jobs that all wait: the pool runs as many of them at once as it has threads and queues the rest, and
// every one runs as those before it end. A pool without a bound starts a thread for each.
TEST(BlockingPool, ABurstRunsOnNoMoreThreadsThanThePoolHasAndEveryJobRuns) {
    constexpr size_t kJobs = 3 * kBlockingPoolThreads;
    std::mutex mutex;
    std::condition_variable changed;
    size_t running = 0, most = 0, done = 0;
    bool open = false;
    const size_t before = thread_count();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    for (size_t i = 0; i < kJobs; ++i)
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await spawn_blocking([&] {
                std::unique_lock lock(mutex);
                most = std::max(most, ++running);
                changed.notify_all();
                changed.wait_for(lock, 60s, [&] { return open; });
                --running;
                ++done;
                changed.notify_all();
            });
        }, asio::detached);
    // Handed to the pool, every one of them, once a handler queued after their starts has run.
    std::promise<void> handed;
    asio::post(io, [&] { handed.set_value(); });
    std::thread runner([&] { io.run(); });
    handed.get_future().wait();
    size_t threads = 0;
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return running == kBlockingPoolThreads; }));
        threads = thread_count();
        open = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return done == kJobs; }));
    }
    work.reset();
    runner.join();
    EXPECT_EQ(done, kJobs);
    EXPECT_EQ(most, kBlockingPoolThreads);
    // The pool's threads, idle ones from earlier tests among them, and the runner.
    EXPECT_LE(threads, before + kBlockingPoolThreads + 1);
}

// The address space this process has, and a limit just above it: no room left for a thread's stack.
void leave_no_room_for_a_thread() {
    std::ifstream in("/proc/self/status");
    long long kib = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) kib = std::atoll(line.c_str() + 7);
    const rlim_t limit = static_cast<rlim_t>(kib + 1024) * 1024;
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) std::abort();
}

// When the system gives the pool no thread at all, no job waits for ever: each one fails, as a value where its
// result is a Result or a Status and as an exception otherwise, and its owner answers for it. A loop's thread is
// refused as an error too. Run in a process of its own, which this test takes the address space from.
TEST(BlockingPool, WithoutAnyThreadEachJobFailsForItsOwner) {
    if (testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer maps memory of its own for every thread";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            asio::io_context io;
            std::string said;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                leave_no_room_for_a_thread();
                Result<int> counted = co_await spawn_blocking([]() -> Result<int> { return 7; });
                said += "result: " + (counted.ok() ? std::string("ran") : counted.error().chain_text()) + "\n";
                Status done = co_await spawn_blocking([]() -> Status { return Ok{}; });
                said += "status: " + (done.ok() ? std::string("ran") : done.error().chain_text()) + "\n";
                try {
                    co_await spawn_blocking([] {});
                    said += "void: ran\n";
                } catch (const std::exception& e) {
                    said += std::string("void: ") + e.what() + "\n";
                }
                auto loop = LoopThread::start("test loop", [] {});
                said += "loop: " + (loop.ok() ? std::string("ran") : loop.error().chain_text()) + "\n";
            }, asio::detached);
            io.run();
            std::fputs(said.c_str(), stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "result: starting a thread of the blocking pool: Resource temporarily unavailable \\(os error 11\\)\n"
        "status: starting a thread of the blocking pool: Resource temporarily unavailable \\(os error 11\\)\n"
        "void: starting a thread of the blocking pool: Resource temporarily unavailable \\(os error 11\\)\n"
        "loop: starting the test loop thread: Resource temporarily unavailable \\(os error 11\\)\n");
}

}  // namespace
}  // namespace tarq::runtime
