// A manual clock for component tests of timed behaviour: time moves only when the test calls `advance`, and every
// timer whose deadline is reached then fires on its own executor.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace tarq::testing {

class FakeClock final : public clock::Clock {
public:
    clock::TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    std::unique_ptr<clock::Timer> make_timer(const boost::asio::any_io_executor& ex) override {
        auto inner = std::make_shared<Inner>(ex);
        std::lock_guard lock(mutex_);
        timers_.push_back(inner);
        return std::make_unique<FakeTimer>(this, inner);
    }

    // Waits until at least `n` timers have a deadline set, so that a test does not move time before the code under
    // test has armed its timers.
    bool wait_armed(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return armed_.wait_for(lock, timeout, [&] {
            size_t count = 0;
            for (const auto& w : timers_)
                if (auto t = w.lock(); t && t->deadline != clock::TimePoint::max()) ++count;
            return count >= n;
        });
    }

    void advance(clock::Duration d) {
        std::vector<std::shared_ptr<Inner>> live;
        {
            std::lock_guard lock(mutex_);
            now_ += d;
            std::erase_if(timers_, [](const auto& w) { return w.expired(); });
            for (auto& w : timers_)
                if (auto t = w.lock()) live.push_back(t);
        }
        for (auto& t : live) boost::asio::post(t->timer.get_executor(), [this, t] { t->settle(now()); });
    }

private:
    struct Inner {
        explicit Inner(const boost::asio::any_io_executor& ex) : timer(ex) {}
        boost::asio::steady_timer timer;
        clock::TimePoint deadline = clock::TimePoint::max();
        // A reached deadline makes the real timer due at once (waking a waiter); otherwise it never fires.
        void settle(clock::TimePoint now) {
            // Runs on the timer's own executor, as every write of `deadline` does.
            timer.expires_at(deadline <= now ? boost::asio::steady_timer::time_point::min()
                                             : boost::asio::steady_timer::time_point::max());
        }
    };

    class FakeTimer final : public clock::Timer {
    public:
        FakeTimer(FakeClock* clock, std::shared_ptr<Inner> inner) : clock_(clock), inner_(std::move(inner)) {}
        void expires_at(clock::TimePoint deadline) override {
            {
                std::lock_guard lock(clock_->mutex_);
                inner_->deadline = deadline;
            }
            clock_->armed_.notify_all();
            inner_->settle(clock_->now());
        }
        void wake() override { inner_->timer.cancel(); }
        boost::asio::awaitable<void> wait() override {
            boost::system::error_code ec;
            co_await inner_->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }

    private:
        FakeClock* clock_;
        std::shared_ptr<Inner> inner_;
    };

    mutable std::mutex mutex_;
    std::condition_variable armed_;
    clock::TimePoint now_ = clock::TimePoint{} + std::chrono::hours(1000);
    std::vector<std::weak_ptr<Inner>> timers_;
};

}  // namespace tarq::testing
