// A bounded first-in-first-out queue with many senders and one receiver, for coroutines and plain threads.
//
//   auto [tx, rx] = bounded_queue::make<Message>(64);
//   if (auto r = co_await tx.send(std::move(m)); !r.ok()) drop(r.take_back());   // waits for room
//   while (auto m = co_await rx.receive()) write(*m);                             // none: closed and drained
//   tx.send_superseding(std::move(report), kind);   // ahead of the queue, replacing an untaken one of its kind
//   co_await tx.send_until_taken(std::move(big));   // as send, but done only once the receiver has taken it
//
// It keeps the two promises Asio's channels do not: when the last sender is gone the receiver still gets every
// queued message before it sees the end, and when the receiver is gone (dropped or closed) every sender, waiting
// or not, fails at once and gets its message back.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/resume_handle.hpp"

namespace tarq::bounded_queue {

// The outcome of a send: success, or the message handed back because the receiver is gone.
template <class T>
class [[nodiscard]] SendResult {
public:
    SendResult() = default;
    explicit SendResult(T returned) : returned_(std::move(returned)) {}
    bool ok() const { return !returned_.has_value(); }
    T take_back() { return std::move(*returned_); }

private:
    std::optional<T> returned_;
};

namespace detail {

template <class T>
struct State {
    // A sender waiting for room; its message moves into the queue when room appears.
    struct Waiter {
        std::optional<T> value;
        bool accepted = false;
        uint64_t entry = 0;  // its number in `items` once accepted
        virtual ~Waiter() = default;
        virtual void wake() = 0;  // called with the lock released
    };
    struct AsyncWaiter final : Waiter {
        ResumeHandle handler;
        void wake() override { handler.fire(); }
    };
    struct BlockingWaiter final : Waiter {
        std::mutex* mutex = nullptr;
        std::condition_variable cv;
        bool woken = false;
        void wake() override {
            std::lock_guard lock(*mutex);
            woken = true;
            cv.notify_one();
        }
    };

    explicit State(size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    // Messages that go ahead of `items`, outside the bound, at most one of each kind, oldest kind first.
    std::deque<std::pair<unsigned, T>> superseding;
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::optional<ResumeHandle> receive_waiter;
    // Messages are numbered as they enter `items` (from 1); those up to `settled` have been taken by the receiver or
    // discarded with the queue. A sender waiting for its message to be taken waits in `taken_waiters`.
    uint64_t entered = 0;
    uint64_t settled = 0;
    std::vector<std::pair<uint64_t, ResumeHandle>> taken_waiters;
    const size_t capacity;
    size_t senders = 0;
    bool receiver_gone = false;

    static void wake_receiver(std::optional<ResumeHandle>& h) {
        if (!h) return;
        auto handler = std::move(*h);
        h.reset();
        handler.fire();
    }

    // Queues `value` if there is room, numbering it in `entry`; otherwise leaves it where it is. Lock held.
    bool try_push_locked(std::optional<T>& value, std::optional<ResumeHandle>& wake, uint64_t* entry = nullptr) {
        if (items.size() >= capacity) return false;
        items.push_back(std::move(*value));
        value.reset();
        ++entered;
        if (entry) *entry = entered;
        if (receive_waiter) {
            wake = std::move(receive_waiter);
            receive_waiter.reset();
        }
        return true;
    }

    // Moves the taken waiters whose message is settled into `out`. Lock held.
    void settled_waiters_locked(std::vector<ResumeHandle>& out) {
        auto is_settled = [this](const auto& w) { return w.first <= settled; };
        for (auto& w : taken_waiters)
            if (is_settled(w)) out.push_back(std::move(w.second));
        std::erase_if(taken_waiters, is_settled);
    }

    // Ends the receiving side: queued messages are discarded, waiting senders get theirs back.
    void close_receiver() {
        std::deque<std::shared_ptr<Waiter>> woken;
        std::deque<T> discarded;
        std::optional<ResumeHandle> recv;
        std::vector<ResumeHandle> settled_now;
        {
            std::lock_guard lock(mutex);
            if (receiver_gone) return;
            receiver_gone = true;
            woken.swap(waiters);
            discarded.swap(items);
            superseding.clear();
            recv = std::move(receive_waiter);
            receive_waiter.reset();
            settled = entered;
            settled_waiters_locked(settled_now);
        }
        for (auto& w : woken) w->wake();
        for (auto& h : settled_now) h.fire();
        wake_receiver(recv);
    }
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sender; the last one gone lets the receiver drain and then see the end.
    void reset() {
        if (!state_) return;
        std::optional<ResumeHandle> recv;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0 && state_->items.empty() && state_->superseding.empty()) {
                recv = std::move(state_->receive_waiter);
                state_->receive_waiter.reset();
            }
        }
        detail::State<T>::wake_receiver(recv);
        state_.reset();
    }

    bool valid() const { return static_cast<bool>(state_); }
    // True once the receiving side is gone: every send fails from then on.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

    // How many messages wait for the receiver (queued or waiting for room); 0 once the receiver is gone.
    size_t queued() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size() + state_->superseding.size() + state_->waiters.size();
    }

    // g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
    // operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    // Waits for room, then queues.
    boost::asio::awaitable<SendResult<T>> send(T value) { return send_numbered(std::move(value), nullptr); }

    // Waits for room, queues, then waits until the receiver has taken the message (or is gone, the message discarded
    // with the queue): a sender whose messages are large keeps at most one of them queued. Fails, the message handed
    // back, where send does.
    boost::asio::awaitable<SendResult<T>> send_until_taken(T value) {
        uint64_t entry = 0;
        auto sending = send_numbered(std::move(value), &entry);
        SendResult<T> sent = co_await std::move(sending);
        if (!sent.ok()) co_return sent;
        detail::State<T>* state = state_.get();
        // Captures by reference only: g++ 12 may destroy a temporary of a co_await expression twice.
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [state, &entry](auto handler) {
                std::unique_lock lock(state->mutex);
                if (state->settled >= entry) {
                    lock.unlock();
                    ResumeHandle(std::move(handler)).fire();
                    return;
                }
                state->taken_waiters.emplace_back(entry, ResumeHandle(std::move(handler)));
            },
            boost::asio::use_awaitable);
        co_return SendResult<T>();
    }
#pragma GCC diagnostic pop

    // The same for plain threads that are not on the runtime.
    SendResult<T> send_blocking(T value) {
        using Waiter = typename detail::State<T>::BlockingWaiter;
        std::optional<T> slot(std::move(value));
        if (!state_) return SendResult<T>(std::move(*slot));
        auto waiter = std::make_shared<Waiter>();
        waiter->mutex = &state_->mutex;
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (state_->receiver_gone) return SendResult<T>(std::move(*slot));
            std::optional<ResumeHandle> recv;
            if (state_->try_push_locked(slot, recv)) {
                lock.unlock();
                detail::State<T>::wake_receiver(recv);
                return SendResult<T>();
            }
            waiter->value = std::move(slot);
            waiter->woken = false;
            state_->waiters.push_back(waiter);
            waiter->cv.wait(lock, [&] { return waiter->woken; });
            if (waiter->accepted) return SendResult<T>();
            slot = std::move(waiter->value);
        }
    }

    // Queues only if there is room now; never waits.
    SendResult<T> try_send(T value) {
        std::optional<T> slot(std::move(value));
        if (!state_) return SendResult<T>(std::move(*slot));
        std::optional<ResumeHandle> recv;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone || !state_->waiters.empty() || !state_->try_push_locked(slot, recv))
                return SendResult<T>(std::move(*slot));
        }
        detail::State<T>::wake_receiver(recv);
        return SendResult<T>();
    }

    // Queues `value` ahead of every queued message and outside the bound, in place of an earlier message of the same
    // `kind` that the receiver has not taken yet (which keeps its turn); never waits. For reports whose newer copy
    // makes an unsent older one worthless, such as a heartbeat. Fails only when the receiver is gone.
    SendResult<T> send_superseding(T value, unsigned kind) {
        if (!state_) return SendResult<T>(std::move(value));
        std::optional<ResumeHandle> recv;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return SendResult<T>(std::move(value));
            auto& pending = state_->superseding;
            auto it = std::find_if(pending.begin(), pending.end(), [kind](const auto& p) { return p.first == kind; });
            if (it != pending.end()) {
                it->second = std::move(value);
            } else {
                pending.emplace_back(kind, std::move(value));
            }
            recv = std::move(state_->receive_waiter);
            state_->receive_waiter.reset();
        }
        detail::State<T>::wake_receiver(recv);
        return SendResult<T>();
    }

private:
    // g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
    // operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    // Waits for room, then queues, numbering the message in `entry` when asked.
    boost::asio::awaitable<SendResult<T>> send_numbered(T value, uint64_t* entry) {
        using Waiter = typename detail::State<T>::AsyncWaiter;
        std::optional<T> slot(std::move(value));
        for (;;) {
            int outcome = push_now(slot, entry);  // 1 queued, -1 receiver gone, 0 full
            if (outcome > 0) co_return SendResult<T>();
            if (outcome < 0) co_return SendResult<T>(std::move(*slot));
            auto waiter = std::make_shared<Waiter>();
            waiter->value = std::move(slot);
            detail::State<T>* state = state_.get();
            // Captures by reference only: g++ 12 may destroy a temporary of a co_await expression twice.
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
                [state, &waiter](auto handler) {
                    std::unique_lock lock(state->mutex);
                    waiter->handler = ResumeHandle(std::move(handler));
                    if (state->receiver_gone || state->items.size() < state->capacity) {
                        // Room (or the end) came while we got ready: try again at once.
                        lock.unlock();
                        waiter->wake();
                        return;
                    }
                    state->waiters.push_back(waiter);
                },
                boost::asio::use_awaitable);
            if (waiter->accepted) {
                if (entry) *entry = waiter->entry;
                co_return SendResult<T>();
            }
            slot = std::move(waiter->value);
        }
    }
#pragma GCC diagnostic pop

    // Queues `slot` if there is room: 1 queued, 0 full, -1 the receiver is gone (or no queue).
    int push_now(std::optional<T>& slot, uint64_t* entry) {
        if (!state_) return -1;
        std::optional<ResumeHandle> recv;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return -1;
            if (!state_->try_push_locked(slot, recv, entry)) return 0;
        }
        detail::State<T>::wake_receiver(recv);
        return 1;
    }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<detail::State<T>> state_;
};

// Ends a queue's receiving side from elsewhere (aborting its consumer): as if the receiver were dropped.
template <class T>
class Closer {
public:
    Closer() = default;
    explicit Closer(std::weak_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    void close() const {
        if (auto s = state_.lock()) s->close_receiver();
    }

private:
    std::weak_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // The next message: a superseding one first, then queue order; none once every sender is gone and the queue is
    // empty, or after close.
    boost::asio::awaitable<std::optional<T>> receive() {
        // No declarations in conditions and no co_return under a lock: g++ 12 mishandles both in coroutines.
        for (;;) {
            std::optional<T> item = try_receive();
            if (item) co_return item;
            if (ended()) co_return std::nullopt;
            detail::State<T>* state = state_.get();
            // Captures by reference only: g++ 12 may destroy a temporary of a co_await expression twice.
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
                [state](auto handler) {
                    std::unique_lock lock(state->mutex);
                    if (!state->items.empty() || !state->superseding.empty() || state->senders == 0 ||
                        state->receiver_gone) {
                        lock.unlock();
                        ResumeHandle(std::move(handler)).fire();
                        return;
                    }
                    state->receive_waiter.emplace(std::move(handler));
                },
                boost::asio::use_awaitable);
        }
    }

    // True once nothing more can arrive: closed, or every sender gone and the queue empty.
    bool ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone ||
               (state_->items.empty() && state_->superseding.empty() && state_->senders == 0);
    }

    std::optional<T> try_receive() {
        std::shared_ptr<typename detail::State<T>::Waiter> woken;
        std::optional<T> item;
        std::vector<ResumeHandle> taken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return std::nullopt;
            if (!state_->superseding.empty()) {
                item.emplace(std::move(state_->superseding.front().second));
                state_->superseding.pop_front();
                return item;
            }
            if (state_->items.empty()) return std::nullopt;
            item.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            ++state_->settled;
            if (!state_->taken_waiters.empty()) state_->settled_waiters_locked(taken);
            if (!state_->waiters.empty()) {
                woken = std::move(state_->waiters.front());
                state_->waiters.pop_front();
                state_->items.push_back(std::move(*woken->value));
                woken->value.reset();
                woken->accepted = true;
                woken->entry = ++state_->entered;
            }
        }
        if (woken) woken->wake();
        for (auto& h : taken) h.fire();
        return item;
    }

    size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size() + state_->superseding.size();
    }

    // The next superseding message only, none when there is none: for a consumer that lets them overtake a
    // burst it has already taken.
    std::optional<T> try_receive_superseding() {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone || state_->superseding.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->superseding.front().second));
        state_->superseding.pop_front();
        return item;
    }

    Closer<T> closer() const { return Closer<T>(state_); }

    // Drops the receiving side now: queued messages are discarded and senders fail from here on.
    void close() {
        if (state_) state_->close_receiver();
    }

private:
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(size_t capacity) {
    auto state = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarq::bounded_queue
