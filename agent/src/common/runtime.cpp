#include "common/runtime.hpp"

#include "common/allocator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarq::runtime {
namespace {

// A queue of jobs behind at most kBlockingPoolThreads threads, started as jobs come and none is idle, and let go
// after kBlockingThreadIdle without work. Its threads hold nothing of any io_context between jobs.
class BlockingPool {
public:
    void submit(detail::BlockingJob job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        ++jobs_since_trim_;
        if (jobs_.size() <= idle_ || threads_ >= kBlockingPoolThreads) {
            if (idle_ > 0) ready_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        std::optional<Error> failed;
        try {
            std::thread([this] { work(); }).detach();
            return;
        } catch (const std::system_error& e) {
            failed = Error::from_errno(e.code().value()).context("starting a thread of the blocking pool");
        }
        lock.lock();
        --threads_;
        if (threads_ > 0) return;  // the threads there are take the job in their turn
        // No thread would ever come for what is queued: each job is told, and its owner answers for it.
        std::deque<detail::BlockingJob> refused = std::exchange(jobs_, {});
        lock.unlock();
        for (auto& j : refused) j.refuse(*failed);
    }

private:
    void work() {
        crashlog::set_thread_name("blocking");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                ++idle_;
                bool woken = ready_.wait_for(lock, kBlockingThreadIdle, [this] { return !jobs_.empty(); });
                --idle_;
                if (!woken) break;
                continue;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job.run();  // catches its own exceptions (spawn_blocking)
            job = {};
            lock.lock();
        }
        --threads_;
        // The pool has been quiet a while: what the last burst of work allocated and freed goes back to the system,
        // instead of staying with the daemon in pieces too small for the heap to give back by itself.
        const bool worked = std::exchange(jobs_since_trim_, 0) > 0;
        lock.unlock();
        if (worked) allocator::release_free_memory();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<detail::BlockingJob> jobs_;
    size_t threads_ = 0, idle_ = 0;
    size_t jobs_since_trim_ = 0;
};

// One pool serves every io_context of the process. It is never destroyed: an idle thread may still be waiting on
// it while the process exits. What a job leaves on an io_context is bounded by that context's holds, not by the
// pool's threads.
BlockingPool& blocking_pool() {
    static auto* pool = new BlockingPool;
    return *pool;
}

}  // namespace

namespace detail {

// The holds on one execution context. As a service of that context, it is shut down when the context is
// destroyed, before any service is destroyed, and its shutdown waits for the holds; services added later (strands)
// are shut down first, and take a late post by destroying it.
class PendingJobs final : public boost::asio::execution_context::service {
public:
    using key_type = PendingJobs;
    static inline boost::asio::execution_context::id id;
    explicit PendingJobs(boost::asio::execution_context& context) : service(context) {}

    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void remove() {
        // Notified under the lock: the waiter cannot return, and the service go, before this thread is done.
        std::lock_guard lock(mutex_);
        if (--count_ == 0) idle_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return count_ == 0; });
    }

private:
    void shutdown() override { wait(); }

    std::mutex mutex_;
    std::condition_variable idle_;
    size_t count_ = 0;
};

void submit_blocking(BlockingJob job) { blocking_pool().submit(std::move(job)); }

ContextHold::ContextHold(boost::asio::execution_context& context)
    : jobs_(&boost::asio::use_service<PendingJobs>(context)) {
    jobs_->add();
}
ContextHold::ContextHold(ContextHold&& other) noexcept : jobs_(std::exchange(other.jobs_, nullptr)) {}
ContextHold& ContextHold::operator=(ContextHold&& other) noexcept {
    if (this != &other) {
        release();
        jobs_ = std::exchange(other.jobs_, nullptr);
    }
    return *this;
}
void ContextHold::release() {
    if (auto* jobs = std::exchange(jobs_, nullptr)) jobs->remove();
}

void wait_blocking_jobs(boost::asio::execution_context& context) {
    boost::asio::use_service<PendingJobs>(context).wait();
}
}  // namespace detail

struct Runtime::Impl {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> workers;
    bool stopped = false;
};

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
    detail::wait_blocking_jobs(impl_->io);
}

}  // namespace tarq::runtime
