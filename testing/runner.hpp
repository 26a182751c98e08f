// The daemon's own runtime for in-process tests: its workers run what a test starts, and its end stops them and
// waits for the blocking work that completes on it, as the daemon's end does. Tests use this instead of an
// io_context with threads of their own, whose lifetime would differ from the product's.
//
//   testing::Runner runner;                          // two workers
//   auto done = runner.start(run_session(...));      // a future of the task's value
//   Status s = runner.await(some_task());            // blocks the test thread until the task ends
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/runtime.hpp"

namespace tarq::testing {

class Runner {
public:
    explicit Runner(unsigned workers = 2) {
        auto built = runtime::Runtime::build(workers);
        if (!built.ok()) throw std::runtime_error(built.error().chain_text());
        runtime_ = std::move(built).value();
    }

    boost::asio::any_io_executor executor() { return runtime_->executor(); }

    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future);
    }
    template <class T>
    T await(boost::asio::awaitable<T> task) {
        return start(std::move(task)).get();
    }
    template <class T>
    void spawn(boost::asio::awaitable<T> task) {
        boost::asio::co_spawn(executor(), std::move(task), boost::asio::detached);
    }

    // Stops the tasks and waits for the blocking work that completes on them (also done at the end of its life).
    void stop() { runtime_->shutdown(); }

private:
    std::unique_ptr<runtime::Runtime> runtime_;
};

// Runs `task` to its end on the calling thread, in an io_context of its own.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return done.get();
}

}  // namespace tarq::testing
