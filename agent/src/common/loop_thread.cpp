/*
 * Runs a body on a detached thread and lets a coroutine await how it ended. start passes the
 * thread a one-slot queue's sender, a cancel flag and a shared hold; the thread sends one
 * ThreadEnd, which join receives. What the body throws is caught and travels in that value.
 */
#include "common/loop_thread.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/crashlog.hpp"

namespace tarq::runtime {
namespace {

constexpr std::string_view kCancelled = "task was cancelled";
constexpr std::string_view kDropped = "task was dropped";

}  // namespace

Result<LoopThread> LoopThread::start(std::string_view name, std::function<void()> body) {
    LoopThread thread;
    auto [end_tx, end_rx] = bounded_queue::make<ThreadEnd>(1);
    thread.end_ = std::move(end_rx);
    thread.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    thread.join_hold_ = std::make_shared<JoinHold>();
    auto run = [name = std::string(name), body = std::move(body), cancelled = thread.cancelled_,
                join_hold = thread.join_hold_, end_tx = std::move(end_tx)]() mutable {
        crashlog::set_thread_name(name);
        ThreadEnd end;
        std::exception_ptr panic;
        // Read once, before the body: a cancel that comes later does not stop a running body.
        if (cancelled->load(std::memory_order_acquire)) {
            end.not_run = kCancelled;
        } else {
            try {
                body();
            } catch (...) {
                panic = std::current_exception();
                end.panic = crashlog::panic_payload_message(panic);
            }
        }
        body = nullptr;  // what the body holds (a back-end, its sender) goes before its end is told
        // When the end cannot be delivered, a caught exception is reported here, since no joiner
        // will learn of it.
        if (!end_tx.send_blocking(std::move(end)).ok() && panic) crashlog::report_caught(panic);
        end_tx.reset();
        std::lock_guard lock(join_hold->mutex);
        join_hold->told = true;
        join_hold->hold.reset();
    };
    try {
        // Detached because join waits on the queue instead, without blocking the executor's
        // thread.
        std::thread(std::move(run)).detach();
    } catch (const std::system_error& e) {
        return Error::from_errno(e.code().value()).context("starting the " + std::string(name) + " thread");
    }
    return thread;
}

void LoopThread::cancel() { cancelled_->store(true, std::memory_order_release); }

boost::asio::awaitable<ThreadEnd> LoopThread::join() {
    if (join_hold_) {
        auto ex = co_await boost::asio::this_coro::executor;
        std::lock_guard lock(join_hold_->mutex);
        // told and hold change under one mutex: either the hold is placed before the thread clears
        // it, or told is already set and none is placed. Thus no hold outlasts the thread's
        // report.
        if (!join_hold_->told) join_hold_->hold.emplace(boost::asio::query(ex, boost::asio::execution::context));
    }
    auto receiving = end_.receive();
    std::optional<ThreadEnd> end = co_await std::move(receiving);
    // The queue closed without giving an end.
    if (!end) co_return ThreadEnd{std::nullopt, kDropped};
    co_return std::move(*end);
}

}  // namespace tarq::runtime
