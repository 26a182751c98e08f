// A counting semaphore for coroutines: at most `count` permits are out at once; `co_await acquire()` suspends while
// none is free instead of blocking the thread, and waiters are served in arrival order. With a count of one it is
// the coroutines' lock: a holder may await (a channel send, say) without stalling a runtime worker.
//
//   auto permit = co_await slots.acquire();   // given back when `permit` goes
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/resume_handle.hpp"

namespace tarq {

class AsyncSemaphore {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(AsyncSemaphore* s) : s_(s) {}
        Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            release();
            s_ = std::exchange(o.s_, nullptr);
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (s_) std::exchange(s_, nullptr)->give_back();
        }

    private:
        AsyncSemaphore* s_ = nullptr;
    };

    explicit AsyncSemaphore(size_t count) : free_(count) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    boost::asio::awaitable<Permit> acquire() {
        if (take_if_free()) co_return Permit(this);
        // The permit is handed over by give_back() before the handler runs.
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock l(mutex_);
                if (free_ > 0) {
                    --free_;
                    l.unlock();
                    ResumeHandle(std::move(handler)).fire();
                    return;
                }
                waiters_.emplace_back(std::move(handler));
            },
            boost::asio::use_awaitable);
        co_return Permit(this);
    }

    // How many wait for a permit now: a state a test can wait for.
    size_t waiting() {
        std::lock_guard l(mutex_);
        return waiters_.size();
    }

    // For plain code that must not wait: a permit, or none when all are out.
    std::optional<Permit> try_acquire() {
        if (!take_if_free()) return std::nullopt;
        return std::optional<Permit>(std::in_place, this);
    }

private:
    bool take_if_free() {
        std::lock_guard l(mutex_);
        if (free_ == 0) return false;
        --free_;
        return true;
    }

    void give_back() {
        ResumeHandle next;
        {
            std::lock_guard l(mutex_);
            if (waiters_.empty()) {
                ++free_;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next.fire();
    }

    std::mutex mutex_;
    size_t free_;
    std::deque<ResumeHandle> waiters_;
};

}  // namespace tarq
