#include "common/runtime.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarq::runtime {
namespace {

// Grows a thread per job when none is idle (long jobs such as a capture loop must not starve short ones) and lets
// idle threads go after a while.
class BlockingPool {
public:
    void submit(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() <= idle_) {
            ready_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
            lock.lock();
            --threads_;
            if (threads_ == 0) crashlog::panic("failed to spawn thread");
        }
    }

    // No new work; waits for the jobs that are queued or running.
    void stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        ready_.notify_all();
        done_.wait(lock, [this] { return threads_ == 0; });
    }

private:
    void work() {
        crashlog::set_thread_name("blocking");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                if (stopping_) break;
                ++idle_;
                bool woken = ready_.wait_for(lock, std::chrono::seconds(10),
                                             [this] { return !jobs_.empty() || stopping_; });
                --idle_;
                if (!woken) break;
                continue;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();  // catches its own exceptions (spawn_blocking)
            lock.lock();
        }
        if (--threads_ == 0) done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ready_, done_;
    std::deque<std::function<void()>> jobs_;
    size_t threads_ = 0, idle_ = 0;
    bool stopping_ = false;
};

std::atomic<BlockingPool*> g_pool{nullptr};

}  // namespace

struct Runtime::Impl {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> workers;
    BlockingPool pool;
    bool stopped = false;
};

namespace detail {
void submit_blocking(std::function<void()> job) {
    if (auto* pool = g_pool.load(std::memory_order_acquire)) {
        pool->submit(std::move(job));
        return;
    }
    std::thread(std::move(job)).detach();
}
}  // namespace detail

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    auto impl = std::make_unique<Impl>();
    auto* io = &impl->io;
    try {
        for (unsigned i = 0; i < workers; ++i) {
            impl->workers.emplace_back([io] {
                crashlog::set_thread_name("runtime-worker");
                // A panic ends only the task that raised it; the worker goes on with the others.
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (...) {
                        crashlog::report_caught(std::current_exception());
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        impl->io.stop();
        for (auto& t : impl->workers) t.join();
        return Error::from_errno(e.code().value()).context("starting the asynchronous runtime");
    }
    g_pool.store(&impl->pool, std::memory_order_release);
    return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() { shutdown(); }

boost::asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

Status Runtime::block_on(boost::asio::awaitable<Status> task) {
    auto done = boost::asio::co_spawn(impl_->io, std::move(task), boost::asio::use_future);
    return done.get();
}

void Runtime::shutdown() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    impl_->pool.stop();
    g_pool.store(nullptr, std::memory_order_release);
}

}  // namespace tarq::runtime
