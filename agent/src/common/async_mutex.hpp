// A mutex for coroutines: `co_await m.lock()` suspends instead of blocking the thread, so a holder may await
// (a channel send, say) without stalling a runtime worker. Waiters are served in arrival order.
//
//   auto guard = co_await table->mutex.lock();   // released when `guard` goes
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "common/resume_handle.hpp"

namespace tarq {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            unlock();
            m_ = std::exchange(o.m_, nullptr);
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (m_) std::exchange(m_, nullptr)->release();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    boost::asio::awaitable<Guard> lock() {
        if (take_if_free()) co_return Guard(this);
        // Ownership is handed over by release() before the handler runs.
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock l(mutex_);
                if (!locked_) {
                    locked_ = true;
                    l.unlock();
                    ResumeHandle(std::move(handler)).fire();
                    return;
                }
                waiters_.emplace_back(std::move(handler));
            },
            boost::asio::use_awaitable);
        co_return Guard(this);
    }

    // For plain code that must not wait: the guard, or an empty guard when the mutex is held.
    bool try_lock_into(Guard& out) {
        std::lock_guard l(mutex_);
        if (locked_) return false;
        locked_ = true;
        out = Guard(this);
        return true;
    }

private:
    bool take_if_free() {
        std::lock_guard l(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    void release() {
        ResumeHandle next;
        {
            std::lock_guard l(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next.fire();
    }

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<ResumeHandle> waiters_;
};

// A map (or any value) behind its own AsyncMutex, shared by reference counting.
template <class Map>
struct Locked {
    AsyncMutex mutex;
    Map map;
};

}  // namespace tarq
