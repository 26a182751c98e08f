// The asynchronous runtime of a process: an io_context run by one worker thread per logical processor, and the
// process's blocking pool for work that must not hold a worker (file systems, child processes, archives, prompts).
// Any io_context may await blocking work; its destruction waits until every job that completes on it has let go.
// spawn_blocking is the one way a coroutine does blocking work (runs a tool, spawns or reaps a child, touches the
// file system): the step goes to the pool and the coroutine awaits it, so no worker is ever held.
//
// The pool has at most kBlockingPoolThreads threads, and jobs beyond them wait their turn. A job is a step that
// ends by itself: a loop that lives as long as a session does runs on a LoopThread (common/loop_thread.hpp), and no
// job waits for another job, which could be queued behind it.
//
//   co_await runtime::spawn_blocking([&] { return list_directory(path); });   // runs on the pool, resumes here
//   auto out = co_await runtime::guard(session_task(...));                      // a panic becomes a value
//   runtime::spawn_detached(ex, "script run", run_script_task(job));           // nobody awaits; a panic is logged
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/crashlog.hpp"
#include "tarq/check.hpp"
#include "tarq/error.hpp"

namespace boost::asio {
class io_context;
}

namespace tarq::runtime {

// The workers of the agent's own processes. They run short handlers only (blocking work goes to the pool), mostly
// one after another on a session's strand, and each handler posted while workers sleep wakes one of them: with one
// worker per processor, most of a busy link's processor time went to waking threads that found nothing to do (a
// chunked upload on 16 processors: 160 MiB/s and 6.8 CPU-s per GiB, against 309 MiB/s and 2.7 with two). Two keep
// one free while a long handler (reading a 64 MiB message) runs.
inline constexpr unsigned kAgentWorkers = 2;
// Threads the blocking pool runs at most: room for every step of a burst of orders (scripts, listings, archives) to
// be under way on a large machine, few enough that a burst costs no more than that many stacks.
inline constexpr size_t kBlockingPoolThreads = 32;
// How long a pool thread waits for a job before it goes; the first to go after work hands back the memory that
// the work left freed.
inline constexpr std::chrono::seconds kBlockingThreadIdle{10};

class Runtime {
public:
    // Starts the workers (0: one per logical processor) and the blocking pool.
    static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor();
    // Runs `task` on the workers and blocks the calling thread until it completes. A panic in it is rethrown here.
    Status block_on(boost::asio::awaitable<Status> task);
    // Stops the tasks and waits for blocking work already running. Also done by the destructor.
    void shutdown();

private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// A job of the blocking pool: `run` on a pool thread, or, when the pool has no thread and the system gives it none,
// `refuse` with why, on the thread that asked for one. Exactly one of them is called.
struct BlockingJob {
    std::function<void()> run;
    std::function<void(Error)> refuse;
};
// Queues a job on the process's blocking pool.
void submit_blocking(BlockingJob job);

template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

class PendingJobs;

// Keeps an execution context from going while a blocking job may still complete on it. Taken on the context's own
// side (it is alive then) and released once the job has posted its completion and dropped every copy of the
// executor: the context's destruction waits for its holds, so no job touches a scheduler, strand or service that is
// gone. A hold is for work that ends by itself; one that waits for its own context would wait forever.
class ContextHold {
public:
    ContextHold() = default;
    explicit ContextHold(boost::asio::execution_context& context);
    ContextHold(ContextHold&& other) noexcept;
    ContextHold& operator=(ContextHold&& other) noexcept;
    ContextHold(const ContextHold&) = delete;
    ContextHold& operator=(const ContextHold&) = delete;
    ~ContextHold() { release(); }
    void release();

private:
    PendingJobs* jobs_ = nullptr;
};

// A coroutine's completion fired from another thread: posted to the coroutine's executor, with the context held
// until the poster is done with it. Destroyed unfired (a foreign library let it go), it still resumes the coroutine:
// destroying an unfired handler would tear the coroutine's whole chain down without running anything after its
// await, so the waiter is resumed instead and tells from its empty result slot that nothing came.
template <class Handler>
class HeldCompletion {
public:
    explicit HeldCompletion(Handler handler)
        : hold_(boost::asio::query(boost::asio::get_associated_executor(handler), boost::asio::execution::context)),
          handler_(std::move(handler)) {}
    HeldCompletion(const HeldCompletion&) = delete;
    HeldCompletion& operator=(const HeldCompletion&) = delete;
    ~HeldCompletion() {
        try {
            fire();
        } catch (...) {
            TARQ_CHECK(false, "a completion could not be posted to its coroutine's executor");
        }
    }

    void fire() {
        if (!handler_) return;
        {
            auto ex = boost::asio::get_associated_executor(*handler_);
            boost::asio::post(ex, [h = std::move(*handler_)]() mutable { std::move(h)(); });
        }
        handler_.reset();
        hold_.release();
    }

private:
    ContextHold hold_;  // declared first: released last
    std::optional<Handler> handler_;
};

// Waits until no blocking job holds `context` (the io_context's destruction does this too).
void wait_blocking_jobs(boost::asio::execution_context& context);
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor with the result: the one
// way for a coroutine to take a blocking step. An exception from `fn` is rethrown in the caller. A cancellation
// does not stop `fn`; it is seen at the caller's next await. When the pool can have no thread at all, `fn` never
// runs: a Result or Status is then that failure, any other result type an exception in the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    // What the job reads and writes, owned jointly by this frame and the job: the job refers to nothing in the
    // frame, and lets its share go before it resumes the frame, so `fn` ends here, on the caller's executor.
    struct Shared {
        explicit Shared(F f) : fn(std::move(f)) {}
        F fn;
        std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> slot;
        std::exception_ptr error;
        std::optional<Error> refused;
    };
    auto shared = std::make_shared<Shared>(std::move(fn));
    auto initiate = [shared](auto handler) {
        // The job's share, let go before the resumption (and, should the job be dropped unfired, before the
        // completion's destruction resumes the frame: members go in reverse order).
        struct Pending {
            Pending(decltype(handler) h, std::shared_ptr<Shared> s)
                : completion(std::move(h)), shared(std::move(s)) {}
            void finish() {
                shared.reset();
                completion.fire();
            }
            detail::HeldCompletion<decltype(handler)> completion;
            std::shared_ptr<Shared> shared;
        };
        auto pending = std::make_shared<Pending>(std::move(handler), shared);
        detail::submit_blocking({
            .run =
                [pending] {
                    Shared& job = *pending->shared;
                    try {
                        if constexpr (std::is_void_v<R>) {
                            job.fn();
                            job.slot.emplace();
                        } else {
                            job.slot.emplace(job.fn());
                        }
                    } catch (...) {
                        job.error = std::current_exception();
                    }
                    pending->finish();
                },
            .refuse =
                [pending](Error why) {
                    pending->shared->refused.emplace(std::move(why));
                    pending->finish();
                },
        });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                      boost::asio::use_awaitable);
    if (shared->refused) {
        if constexpr (detail::kIsResult<R>) {
            co_return R(std::move(*shared->refused));
        } else {
            throw std::runtime_error(shared->refused->chain_text());
        }
    }
    if (shared->error) std::rethrow_exception(shared->error);
    // The pool runs or refuses every job it is given; a job let go with neither is a broken invariant.
    TARQ_CHECK(shared->slot.has_value(), "a blocking job was dropped before it ran");
    if constexpr (!std::is_void_v<R>) co_return std::move(*shared->slot);
}

// Starts `task` on `executor` with nobody to await it: every task the daemon leaves to run on its own starts here.
// A failure escaping it is reported, naming the task and where it was started ("process panicked"), never dropped.
template <class Executor>
void spawn_detached(const Executor& executor, std::string_view name, boost::asio::awaitable<void> task,
                    std::source_location where = std::source_location::current()) {
    boost::asio::co_spawn(executor, std::move(task), [name = std::string(name), where](std::exception_ptr failure) {
        if (failure) crashlog::report_task_failure(name, failure, where);
    });
}

// Awaits `task`; a panic escaping it is reported and returned as its message.
template <class T>
boost::asio::awaitable<std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, crashlog::Panicked>>
guard(boost::asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
    std::exception_ptr payload;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return std::monostate{};
        } else {
            co_return co_await std::move(task);
        }
    } catch (...) {
        payload = std::current_exception();
    }
    crashlog::report_caught(payload, where);
    co_return crashlog::Panicked{crashlog::panic_payload_message(payload)};
}

}  // namespace tarq::runtime
