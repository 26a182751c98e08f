// The one asynchronous runtime of a process: an io_context run by one worker thread per logical processor, and a
// blocking pool for work that must not hold a worker (file systems, child processes, encoders, prompts).
//
//   co_await runtime::spawn_blocking([&] { return list_directory(path); });   // runs on the pool, resumes here
//   auto out = co_await runtime::guard(session_task(...));                      // a panic becomes a value
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>

#include "common/crashlog.hpp"
#include "tarq/error.hpp"

namespace boost::asio {
class io_context;
}

namespace tarq::runtime {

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
// Queues a job on the blocking pool of the running runtime (a thread of its own when there is none).
void submit_blocking(std::function<void()> job);
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor with the result.
// An exception from `fn` is rethrown in the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Slot slot{};
    std::exception_ptr error;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            detail::submit_blocking([&slot, &error, &fn, h] {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                    } else {
                        slot.emplace(fn());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                auto ex = boost::asio::get_associated_executor(*h);
                boost::asio::post(ex, [h]() mutable { std::move (*h)(); });
            });
        },
        boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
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
