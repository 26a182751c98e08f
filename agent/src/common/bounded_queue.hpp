// A bounded queue with many senders and one receiver, for coroutines and plain threads.
//
//   auto [tx, rx] = bounded_queue::make<Command>(64);              // first in, first out, at most 64 waiting
//   auto [tx, rx] = bounded_queue::make<AgentMessage>(budgets, file_message);   // flows, lanes and bytes
//   if (auto r = co_await tx.send(std::move(m)); !r.ok()) drop(r.take_back());   // waits for room
//   while (auto m = co_await rx.receive()) write(*m);                             // none: closed and drained
//   tx.send_superseding(std::move(report), kind);   // ahead of the queue, replacing an untaken one of its kind
//   tx.send_latest(std::move(picture));              // never waits: replaces its flow's untaken pictures
//   bounded_queue::make<Message>(64, [](Message m) { keep(std::move(m)); });   // what the queue never delivers
//
// The order in which messages leave is the schedule's (common/flow_schedule): a queue made with a filer files
// every message in a flow, a lane and with a weight in bytes; flows share each lane by bytes. What a lane holds
// (waiting, or taken and not yet written: `settle`) and what a flow has waiting are bounded by the budgets: a send
// waits until its flow and lane are under budget, and its sender is then held until they are again or its own
// message has left, so a sender of large messages keeps at most one of them queued. A picture's sender is never
// held once its picture is queued: `send` waits for its flow to have room, `send_latest` never waits and replaces
// the untaken pictures with one that stands alone, or gives up one that needs the ones before it (a video delta)
// when the flow is full, and every later one until a picture that stands alone comes (the caller asks its encoder
// for one).
//
// It keeps the two promises Asio's channels do not: when the last sender is gone the receiver still gets every
// queued message before it sees the end, and when the receiver is gone (dropped or closed) every sender, waiting
// or not, fails at once and gets its message back. A queue made with an `undelivered` function hands it, instead,
// every message that will never reach the receiver: refused because the receiver is gone, discarded with the queue,
// or given back by the receiver unused (not the pictures and reports that newer ones replaced, nor the pictures a
// session's end gave up).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/flow_schedule.hpp"
#include "common/resume_handle.hpp"

namespace tarq::bounded_queue {

using flow_schedule::Budgets;
using flow_schedule::Filing;
using flow_schedule::kInteractiveAllowance;
using flow_schedule::kQuantumBytes;
using flow_schedule::kUnbounded;
using flow_schedule::Lane;
using flow_schedule::Outcome;
using flow_schedule::Picture;

template <class T>
using Filer = Filing (*)(const T&);

// The outcome of a send: queued (or deliberately given up), or the message handed back (to the queue's
// `undelivered` function when it has one and the receiver is gone, and then not to the sender).
template <class T>
class [[nodiscard]] SendResult {
public:
    SendResult() = default;
    explicit SendResult(Outcome outcome) : outcome_(outcome) {}
    SendResult(Outcome outcome, T returned) : outcome_(outcome), returned_(std::move(returned)) {}
    // Refused, the receiver being gone, and handed to the queue's `undelivered` function.
    static SendResult refused() { return SendResult(Outcome::closed); }
    // False when the message was handed back: the receiver is gone, or (try_send) there was no room.
    bool ok() const { return outcome_ != Outcome::full && outcome_ != Outcome::closed; }
    Outcome outcome() const { return outcome_; }
    bool replaced() const { return outcome_ == Outcome::replaced; }
    bool dropped() const { return outcome_ == Outcome::dropped; }
    T take_back() { return std::move(*returned_); }

private:
    Outcome outcome_ = Outcome::queued;
    std::optional<T> returned_;
};

namespace detail {

template <class T>
Filing one_flow(const T&) {
    return Filing{};
}

template <class T>
struct State {
    // A sender that waits: first for room (its message with it), then, its message queued, until it may go on.
    struct Waiter {
        enum class Phase : uint8_t { admitting, holding, done };
        std::optional<T> value;  // while admitting; still here when the queue went first
        Filing filing;
        Phase phase = Phase::admitting;
        bool taken = false, settled = false;
        bool handed_back = false;
        std::mutex* mutex = nullptr;
        virtual ~Waiter() = default;
        virtual void wake() = 0;  // called with the lock released, once `phase` is done
    };
    struct AsyncWaiter final : Waiter {
        ResumeHandle handler;  // set under the lock
        void wake() override {
            ResumeHandle h;
            {
                std::lock_guard lock(*this->mutex);
                h = std::move(handler);
                handler = ResumeHandle();
            }
            h.fire();
        }
    };
    struct BlockingWaiter final : Waiter {
        std::condition_variable cv;
        void wake() override {
            std::lock_guard lock(*this->mutex);
            cv.notify_one();
        }
    };
    using WaiterPtr = std::shared_ptr<Waiter>;

    // What the schedule holds: the message, and its sender while that is held.
    struct Item {
        T value;
        WaiterPtr holder;
    };

    // What a change leaves to do once the lock is let go: senders to wake, messages to destroy.
    struct Aftermath {
        std::vector<WaiterPtr> woken;
        std::vector<T> discarded;
        std::vector<T> undelivered;  // for the queue's `undelivered` function
        std::optional<ResumeHandle> receiver;
        void run(const std::function<void(T)>& lost) {
            discarded.clear();
            if (lost)
                for (auto& m : undelivered) lost(std::move(m));
            undelivered.clear();
            for (auto& w : woken) w->wake();
            if (receiver) {
                auto h = std::move(*receiver);
                receiver.reset();
                h.fire();
            }
        }
    };

    State(Budgets b, Filer<T> f, std::function<void(T)> lost)
        : schedule(b), file(f), undelivered(std::move(lost)) {}

    std::mutex mutex;
    flow_schedule::FlowSchedule<Item> schedule;
    const Filer<T> file;
    const std::function<void(T)> undelivered;
    size_t unsettled = 0;  // messages taken and not settled
    std::vector<WaiterPtr> unsettled_holders;  // the held senders among them
    std::deque<WaiterPtr> admitting;  // in arrival order
    std::vector<WaiterPtr> holding;
    std::optional<ResumeHandle> receive_waiter;
    size_t senders = 0;
    bool receiver_gone = false;

    Filing filed(const T& value) const { return decltype(schedule)::normalised(file(value)); }
    bool available() const { return schedule.available(); }

    // Whether a held sender may go on: its lane is within budget again (or its message has been written), and its
    // flow is (or its message has left); a picture's sender once its picture is queued.
    bool releasable(const Waiter& w) const {
        if (w.filing.picture != Picture::none) return true;
        if (!w.settled && !schedule.lane_within_budget(w.filing.lane)) return false;
        return w.taken || schedule.flow_within_budget(w.filing.flow);
    }

    void wake_receiver_later(Aftermath& after) {
        if (receive_waiter) {
            after.receiver = std::move(receive_waiter);
            receive_waiter.reset();
        }
    }

    // What a schedule gave up: discarded, its held senders let go.
    void give_up(std::vector<Item>& items, Aftermath& after) {
        for (auto& item : items) {
            if (item.holder) item.holder->taken = item.holder->settled = true;
            after.discarded.push_back(std::move(item.value));
        }
    }

    void admit(T value, const Filing& f, WaiterPtr holder, Aftermath& after) {
        auto admitted = schedule.admit(Item{std::move(value), std::move(holder)}, f);
        give_up(admitted.given_up, after);
        wake_receiver_later(after);
    }

    std::optional<T> take(Aftermath& after) {
        std::optional<T> value;
        auto taken = schedule.take();
        if (!taken) return value;
        if (auto& holder = taken->item.holder) {
            holder->taken = true;
            if (schedule.budgets().until_settled) {
                unsettled_holders.push_back(std::move(holder));
            } else {
                holder->settled = true;
            }
        }
        if (schedule.budgets().until_settled) ++unsettled;
        value.emplace(std::move(taken->item.value));
        progress(after);
        return value;
    }

    void settle(Aftermath& after) {
        schedule.settle();
        unsettled = 0;
        for (auto& w : unsettled_holders) w->settled = true;
        unsettled_holders.clear();
        progress(after);
    }

    // Queues waiting senders that have room now (each flow's in their order) and lets held ones go on.
    void progress(Aftermath& after) {
        std::vector<uint64_t> blocked;
        for (auto it = admitting.begin(); it != admitting.end();) {
            Waiter& w = **it;
            const bool behind = std::find(blocked.begin(), blocked.end(), w.filing.flow) != blocked.end();
            if (behind || !schedule.room(w.filing)) {
                blocked.push_back(w.filing.flow);
                ++it;
                continue;
            }
            WaiterPtr held = *it;
            it = admitting.erase(it);
            held->phase = Waiter::Phase::holding;
            T value = std::move(*held->value);
            held->value.reset();
            admit(std::move(value), held->filing, held, after);
            holding.push_back(std::move(held));
        }
        for (auto it = holding.begin(); it != holding.end();) {
            if (!releasable(**it)) {
                ++it;
                continue;
            }
            (*it)->phase = Waiter::Phase::done;
            after.woken.push_back(std::move(*it));
            it = holding.erase(it);
        }
    }

    // Begins a send under the lock and runs what it leaves to do outside it; true when the send is over already.
    bool start_send(T value, const WaiterPtr& w) {
        Aftermath after;
        bool done = false;
        {
            std::lock_guard lock(mutex);
            done = begin_send(std::move(value), w, after);
        }
        after.run(undelivered);
        return done;
    }

    // Starts a waiting send: true when it is done at once (`w` holds the outcome), false when `w` is registered and
    // left to wait.
    bool begin_send(T value, const WaiterPtr& w, Aftermath& after) {
        w->mutex = &mutex;
        if (receiver_gone) {
            w->value.emplace(std::move(value));
            w->handed_back = true;
            w->phase = Waiter::Phase::done;
            return true;
        }
        w->filing = filed(value);
        if (behind_a_waiter(w->filing) || !schedule.room(w->filing)) {
            w->value.emplace(std::move(value));
            admitting.push_back(w);
            return false;
        }
        w->phase = Waiter::Phase::holding;
        admit(std::move(value), w->filing, w, after);
        if (w->filing.ends) progress(after);  // the messages it ended made room
        if (releasable(*w)) {
            w->phase = Waiter::Phase::done;
            return true;
        }
        holding.push_back(w);
        return false;
    }

    // A sender of the same flow waits for room: nothing of that flow may overtake it.
    bool behind_a_waiter(const Filing& f) const {
        return std::any_of(admitting.begin(), admitting.end(),
                           [&](const WaiterPtr& o) { return o->filing.flow == f.flow; });
    }

    // A message the receiver will never get: to `undelivered`, or back to its sender. Lock released.
    SendResult<T> refuse(T value) {
        if (!undelivered) return SendResult<T>(Outcome::closed, std::move(value));
        undelivered(std::move(value));
        return SendResult<T>::refused();
    }

    // The outcome of a send whose waiter is done. Lock released.
    SendResult<T> finished(Waiter& w) {
        if (w.handed_back) return refuse(std::move(*w.value));
        return SendResult<T>(Outcome::queued);
    }

    // Ends the receiving side: queued messages are discarded (to `undelivered`, if any), waiting senders get theirs
    // back.
    void close_receiver() {
        Aftermath after;
        {
            std::lock_guard lock(mutex);
            if (receiver_gone) return;
            receiver_gone = true;
            for (auto& item : schedule.clear()) after.undelivered.push_back(std::move(item.value));
            unsettled = 0;
            unsettled_holders.clear();
            for (auto& w : admitting) {
                w->handed_back = true;
                w->phase = Waiter::Phase::done;
                after.woken.push_back(w);
            }
            admitting.clear();
            for (auto& w : holding) {
                w->phase = Waiter::Phase::done;
                after.woken.push_back(w);
            }
            holding.clear();
            wake_receiver_later(after);
        }
        after.run(undelivered);
    }
};

}  // namespace detail

template <class T>
class Sender {
    using StateT = detail::State<T>;

public:
    Sender() = default;
    explicit Sender(std::shared_ptr<StateT> s) : state_(std::move(s)) { attach(); }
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
        typename StateT::Aftermath after;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0 && !state_->available()) state_->wake_receiver_later(after);
        }
        after.run(state_->undelivered);
        state_.reset();
    }

    bool valid() const { return static_cast<bool>(state_); }
    // True once the receiving side is gone: every send fails from then on.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

    // How many messages are not written yet: waiting, waiting for room, or taken and not settled; 0 once the
    // receiver is gone.
    size_t queued() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->schedule.waiting() + state_->schedule.superseding() + state_->admitting.size() +
               state_->unsettled;
    }

    // g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
    // operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    // Waits for room, queues, and waits while the message keeps its flow or lane over budget (see the top).
    boost::asio::awaitable<SendResult<T>> send(T value) {
        using Waiter = typename StateT::AsyncWaiter;
        if (!state_) co_return SendResult<T>(Outcome::closed, std::move(value));
        auto waiter = std::make_shared<Waiter>();
        if (state_->start_send(std::move(value), waiter)) co_return state_->finished(*waiter);
        StateT* state = state_.get();
        // Pointers and references only in the captures: g++ 12 destroys twice a by-copy capture of an owning
        // type in a co_await's full-expression (GCC PR 100611, `co_await f([s = std::move(s)] {...})`).
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [state, &waiter](auto handler) {
                std::unique_lock lock(state->mutex);
                if (waiter->phase == StateT::Waiter::Phase::done) {
                    lock.unlock();
                    ResumeHandle(std::move(handler)).fire();
                    return;
                }
                waiter->handler = ResumeHandle(std::move(handler));
            },
            boost::asio::use_awaitable);
        co_return state_->finished(*waiter);
    }
#pragma GCC diagnostic pop

    // The same for plain threads that are not on the runtime.
    SendResult<T> send_blocking(T value) {
        using Waiter = typename StateT::BlockingWaiter;
        if (!state_) return SendResult<T>(Outcome::closed, std::move(value));
        auto waiter = std::make_shared<Waiter>();
        if (state_->start_send(std::move(value), waiter)) return state_->finished(*waiter);
        std::unique_lock lock(state_->mutex);
        waiter->cv.wait(lock, [&] { return waiter->phase == StateT::Waiter::Phase::done; });
        return state_->finished(*waiter);
    }

    // Queues only if there is room now; never waits and never holds. Hands the message back when there is none.
    SendResult<T> try_send(T value) {
        if (!state_) return SendResult<T>(Outcome::closed, std::move(value));
        typename StateT::Aftermath after;
        {
            std::unique_lock lock(state_->mutex);
            if (state_->receiver_gone) {
                lock.unlock();
                return state_->refuse(std::move(value));
            }
            const Filing f = state_->filed(value);
            if (state_->behind_a_waiter(f) || !state_->schedule.room(f))
                return SendResult<T>(Outcome::full, std::move(value));
            state_->admit(std::move(value), f, nullptr, after);
            if (f.ends) state_->progress(after);
        }
        after.run(state_->undelivered);
        return SendResult<T>(Outcome::queued);
    }

    // Queues a picture at once, never waiting: in place of its flow's untaken pictures when it stands alone (the
    // outcome says `replaced` when there were any); one that needs the pictures before it is given up (`dropped`)
    // when its flow has its pictures waiting already, and so is every later one until one that stands alone comes.
    // A message that is no picture is queued when there is room and given up when there is none.
    SendResult<T> send_latest(T value) {
        if (!state_) return SendResult<T>(Outcome::closed, std::move(value));
        typename StateT::Aftermath after;
        Outcome outcome = Outcome::queued;
        {
            std::unique_lock lock(state_->mutex);
            if (state_->receiver_gone) {
                lock.unlock();
                return state_->refuse(std::move(value));
            }
            const Filing f = state_->filed(value);
            auto admitted = state_->schedule.admit_latest(typename StateT::Item{std::move(value), nullptr}, f);
            outcome = admitted.outcome;
            state_->give_up(admitted.given_up, after);
            if (outcome != Outcome::dropped) state_->wake_receiver_later(after);
            state_->progress(after);
        }
        after.run(state_->undelivered);
        return SendResult<T>(outcome);
    }

    // Queues `value` ahead of every queued message and outside the budgets, in place of an earlier message of the
    // same `kind` that the receiver has not taken yet (which keeps its turn); never waits. For reports whose newer
    // copy makes an unsent older one worthless, such as a heartbeat. Fails only when the receiver is gone.
    SendResult<T> send_superseding(T value, unsigned kind) {
        if (!state_) return SendResult<T>(Outcome::closed, std::move(value));
        typename StateT::Aftermath after;
        {
            std::unique_lock lock(state_->mutex);
            if (state_->receiver_gone) {
                lock.unlock();
                return state_->refuse(std::move(value));
            }
            auto replaced = state_->schedule.supersede(typename StateT::Item{std::move(value), nullptr}, kind);
            if (replaced) after.discarded.push_back(std::move(replaced->value));
            state_->wake_receiver_later(after);
        }
        after.run(state_->undelivered);
        return SendResult<T>(Outcome::queued);
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<StateT> state_;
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
    using StateT = detail::State<T>;

public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<StateT> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // The next message: a superseding one first, then the flows in turn (see the top); none once every sender is
    // gone and nothing waits, or after close.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            std::optional<T> item = try_receive();
            if (item) co_return item;
            if (ended()) co_return std::nullopt;
            StateT* state = state_.get();
            // Pointers and references only in the captures: g++ 12 destroys twice a by-copy capture of an owning
            // type in a co_await's full-expression (GCC PR 100611, `co_await f([s = std::move(s)] {...})`).
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
                [state](auto handler) {
                    std::unique_lock lock(state->mutex);
                    if (state->available() || state->senders == 0 || state->receiver_gone) {
                        lock.unlock();
                        ResumeHandle(std::move(handler)).fire();
                        return;
                    }
                    state->receive_waiter.emplace(std::move(handler));
                },
                boost::asio::use_awaitable);
        }
    }

    // True once nothing more can arrive: closed, or every sender gone and nothing waiting.
    bool ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone || (!state_->available() && state_->senders == 0);
    }

    std::optional<T> try_receive() {
        typename StateT::Aftermath after;
        std::optional<T> item;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return std::nullopt;
            item = state_->take(after);
        }
        after.run(state_->undelivered);
        return item;
    }

    // Every message taken so far has been written: its bytes leave its lane's budget (a queue whose budgets count
    // taken messages until they are settled).
    void settle() {
        typename StateT::Aftermath after;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return;
            state_->settle(after);
        }
        after.run(state_->undelivered);
    }

    // Messages waiting for the receiver.
    size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->schedule.waiting() + state_->schedule.superseding();
    }

    // The next superseding message only, none when there is none.
    std::optional<T> try_receive_superseding() {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return std::nullopt;
        auto report = state_->schedule.take_superseding();
        if (!report) return std::nullopt;
        return std::optional<T>(std::move(report->value));
    }

    Closer<T> closer() const { return Closer<T>(state_); }

    // A message taken and not used (its write never happened): to the queue's `undelivered` function, if any.
    void give_back(T value) {
        if (state_ && state_->undelivered) state_->undelivered(std::move(value));
    }

    // Drops the receiving side now: queued messages are discarded and senders fail from here on.
    void close() {
        if (state_) state_->close_receiver();
    }

private:
    std::shared_ptr<StateT> state_;
};

// First in, first out, at most `capacity` messages waiting; taking one makes room. `undelivered`: see the top.
template <class T>
std::pair<Sender<T>, Receiver<T>> make(size_t capacity, std::function<void(T)> undelivered = nullptr) {
    Budgets budgets;
    budgets.interactive = budgets.bulk = capacity;
    auto state = std::make_shared<detail::State<T>>(budgets, &detail::one_flow<T>, std::move(undelivered));
    return {Sender<T>(state), Receiver<T>(state)};
}

// Flows, lanes and bytes as `file` says for each message, within `budgets`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make(Budgets budgets, Filer<T> file, std::function<void(T)> undelivered = nullptr) {
    auto state = std::make_shared<detail::State<T>>(budgets, file, std::move(undelivered));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarq::bounded_queue
