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
// A queue made with a filer files every message in a flow (messages of one flow leave in the order they came), in
// a lane (interactive or bulk) and with a weight in bytes. The receiver takes the flows of each lane in turn, one
// message at a time, interactive before bulk (bulk still gets a share of the link while interactive messages keep
// coming), so a small message never waits behind more than one bulk message. What a lane holds, waiting or taken and
// not yet written (`settle`), and what a flow has waiting, are bounded by the budgets: a send waits until its flow
// and lane are under budget, and its sender is then held until they are again or its own message has left, so a
// sender of large messages keeps at most one of them queued. A picture flow keeps a picture or two waiting: `send`
// holds the sender until its picture is written (settled; taken, where taking makes room); `send_latest` replaces
// the untaken ones with a picture that stands alone, and gives up a picture that needs the ones before it (a video
// delta) when the flow is full, and every later one until a picture that stands alone comes (the caller asks its
// encoder for one).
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
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/resume_handle.hpp"

namespace tarq::bounded_queue {

enum class Lane : uint8_t { interactive = 0, bulk = 1 };
// Whether a message is a picture of a stream, and whether it stands alone (a JPEG, a key frame) or needs the
// pictures before it (a video delta).
enum class Picture : uint8_t { none, whole, delta };

// How a queue files one message.
struct Filing {
    uint64_t flow = 0;
    Lane lane = Lane::interactive;
    size_t bytes = 1;
    Picture picture = Picture::none;
    // A flow whose waiting messages this one makes worthless (a session's end: its pictures).
    std::optional<uint64_t> ends;
};

template <class T>
using Filer = Filing (*)(const T&);

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

struct Budgets {
    size_t interactive = kUnbounded;  // what the interactive lane holds, waiting or taken and not yet settled
    size_t bulk = kUnbounded;         // the same for the bulk lane
    size_t flow = kUnbounded;         // what one flow has waiting
    size_t pictures = 1;              // how many pictures one picture flow has waiting
    // Taken messages count against their lane until the receiver settles them (has written them); otherwise
    // taking one makes room.
    bool until_settled = false;
};

// While both lanes have messages waiting, interactive ones go first until they have taken this many bytes more
// than kInteractiveShare times what bulk took meanwhile; then one bulk message goes.
inline constexpr size_t kInteractiveAllowance = 1 << 20;
inline constexpr size_t kInteractiveShare = 4;

enum class Outcome : uint8_t {
    queued,
    replaced,  // queued in place of untaken pictures of its flow
    dropped,   // given up: its flow is skipping to a picture that stands alone (or a plain queue was full)
    full,      // not queued, handed back: no room now (try_send)
    closed,    // not queued, handed back: the receiver is gone
};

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

    struct Entry {
        T value;
        Filing filing;
        WaiterPtr holder;  // its sender, when held
    };
    struct Flow {
        std::deque<Entry> waiting;
        size_t bytes = 0;
        bool skipping = false;  // giving up pictures until one that stands alone
    };
    struct Unsettled {
        Lane lane;
        size_t bytes;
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

    State(Budgets b, Filer<T> f, std::function<void(T)> lost) : budgets(b), file(f), undelivered(std::move(lost)) {}

    std::mutex mutex;
    const Budgets budgets;
    const Filer<T> file;
    const std::function<void(T)> undelivered;
    std::unordered_map<uint64_t, Flow> flows;
    std::deque<uint64_t> turns[2];  // per lane, the flows whose first waiting message is of it, in turn
    size_t lane_bytes[2] = {0, 0};  // waiting, and taken but not settled
    size_t waiting = 0;             // messages waiting in flows
    std::vector<Unsettled> unsettled;
    // Messages that go ahead of every flow, outside the budgets, at most one of each kind, oldest kind first.
    std::deque<std::pair<unsigned, T>> superseding;
    std::deque<WaiterPtr> admitting;  // in arrival order
    std::vector<WaiterPtr> holding;
    std::optional<ResumeHandle> receive_waiter;
    size_t interactive_allowance = kInteractiveAllowance;
    size_t senders = 0;
    bool receiver_gone = false;

    static size_t index(Lane lane) { return static_cast<size_t>(lane); }
    size_t lane_budget(Lane lane) const { return lane == Lane::bulk ? budgets.bulk : budgets.interactive; }
    Filing filed(const T& value) const {
        Filing f = file(value);
        f.bytes = std::max<size_t>(f.bytes, 1);
        return f;
    }
    bool available() const { return waiting > 0 || !superseding.empty(); }

    // Whether a message filed `f` may be queued now.
    bool room(const Filing& f) const {
        if (lane_bytes[index(f.lane)] >= lane_budget(f.lane)) return false;
        auto it = flows.find(f.flow);
        if (it == flows.end()) return true;
        if (f.picture != Picture::none) return it->second.waiting.size() < budgets.pictures;
        return it->second.bytes < budgets.flow;
    }

    // Whether a held sender may go on: its lane and flow are within budget again, or its message has left (a
    // picture: has been written, where taken messages count until settled).
    bool releasable(const Waiter& w) const {
        const Filing& f = w.filing;
        const bool lane_ok = w.settled || lane_bytes[index(f.lane)] <= lane_budget(f.lane);
        if (!lane_ok) return false;
        if (f.picture != Picture::none) return budgets.until_settled ? w.settled : w.taken;
        if (w.taken) return true;
        auto it = flows.find(f.flow);
        return it == flows.end() || it->second.bytes <= budgets.flow;
    }

    void wake_receiver_later(Aftermath& after) {
        if (receive_waiter) {
            after.receiver = std::move(receive_waiter);
            receive_waiter.reset();
        }
    }

    void remove_turn(uint64_t key) {
        for (auto& ring : turns) {
            auto it = std::find(ring.begin(), ring.end(), key);
            if (it != ring.end()) {
                ring.erase(it);
                return;
            }
        }
    }

    // Whether a flow whose waiting messages give way to a newer one keeps its place in its lane's turns.
    enum class Turn : uint8_t { give_up, keep };

    // Gives up the waiting messages of `key`; their held senders go on. Returns how many.
    size_t discard_waiting(uint64_t key, Aftermath& after, Turn turn = Turn::give_up) {
        auto it = flows.find(key);
        if (it == flows.end()) return 0;
        Flow& flow = it->second;
        const size_t n = flow.waiting.size();
        if (n > 0 && turn == Turn::give_up) remove_turn(key);
        for (auto& e : flow.waiting) {
            lane_bytes[index(e.filing.lane)] -= e.filing.bytes;
            --waiting;
            if (e.holder) e.holder->taken = e.holder->settled = true;
            after.discarded.push_back(std::move(e.value));
        }
        flow.waiting.clear();
        flow.bytes = 0;
        return n;
    }

    // `turn`: keep, where the flow's given-up messages left it its place in the turns.
    void admit(T value, const Filing& f, WaiterPtr holder, Aftermath& after, Turn turn = Turn::give_up) {
        if (f.ends) {
            discard_waiting(*f.ends, after);
            flows.erase(*f.ends);
        }
        Flow& flow = flows[f.flow];
        if (flow.waiting.empty() && turn == Turn::give_up) turns[index(f.lane)].push_back(f.flow);
        flow.waiting.push_back(Entry{std::move(value), f, std::move(holder)});
        flow.bytes += f.bytes;
        lane_bytes[index(f.lane)] += f.bytes;
        ++waiting;
        wake_receiver_later(after);
    }

    // The lane whose turn it is, none when nothing waits.
    std::optional<Lane> next_lane() {
        const bool interactive = !turns[0].empty(), bulk = !turns[1].empty();
        if (!bulk) interactive_allowance = kInteractiveAllowance;
        if (interactive && (!bulk || interactive_allowance > 0)) return Lane::interactive;
        if (bulk) return Lane::bulk;
        return std::nullopt;
    }

    std::optional<T> take(Aftermath& after) {
        std::optional<T> item;
        if (!superseding.empty()) {
            item.emplace(std::move(superseding.front().second));
            superseding.pop_front();
            return item;
        }
        const std::optional<Lane> lane = next_lane();
        if (!lane) return item;
        auto& ring = turns[index(*lane)];
        const uint64_t key = ring.front();
        ring.pop_front();
        Flow& flow = flows[key];
        Entry e = std::move(flow.waiting.front());
        flow.waiting.pop_front();
        flow.bytes -= e.filing.bytes;
        --waiting;
        if (!flow.waiting.empty()) {
            turns[index(flow.waiting.front().filing.lane)].push_back(key);
        } else if (!flow.skipping) {
            flows.erase(key);
        }
        const size_t bytes = e.filing.bytes;
        if (*lane == Lane::interactive && !turns[1].empty()) {
            interactive_allowance -= std::min(interactive_allowance, bytes);
        } else if (*lane == Lane::bulk && !turns[0].empty()) {
            interactive_allowance = std::min(kInteractiveAllowance, interactive_allowance + kInteractiveShare * bytes);
        }
        if (e.holder) e.holder->taken = true;
        if (budgets.until_settled) {
            unsettled.push_back(Unsettled{*lane, bytes, std::move(e.holder)});
        } else {
            lane_bytes[index(*lane)] -= bytes;
            if (e.holder) e.holder->settled = true;
        }
        item.emplace(std::move(e.value));
        progress(after);
        return item;
    }

    void settle(Aftermath& after) {
        for (auto& u : unsettled) {
            lane_bytes[index(u.lane)] -= u.bytes;
            if (u.holder) u.holder->settled = true;
        }
        unsettled.clear();
        progress(after);
    }

    // Queues waiting senders that have room now (each flow's in their order) and lets held ones go on.
    void progress(Aftermath& after) {
        std::vector<uint64_t> blocked;
        for (auto it = admitting.begin(); it != admitting.end();) {
            Waiter& w = **it;
            const bool behind = std::find(blocked.begin(), blocked.end(), w.filing.flow) != blocked.end();
            if (behind || !room(w.filing)) {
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
        const bool behind = std::any_of(admitting.begin(), admitting.end(),
                                        [&](const WaiterPtr& o) { return o->filing.flow == w->filing.flow; });
        if (behind || !room(w->filing)) {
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
            for (auto& [key, flow] : flows)
                for (auto& e : flow.waiting) after.undelivered.push_back(std::move(e.value));
            flows.clear();
            for (auto& ring : turns) ring.clear();
            lane_bytes[0] = lane_bytes[1] = 0;
            waiting = 0;
            unsettled.clear();
            for (auto& [kind, report] : superseding) after.undelivered.push_back(std::move(report));
            superseding.clear();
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
        return state_->waiting + state_->superseding.size() + state_->admitting.size() + state_->unsettled.size();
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
            const bool behind = std::any_of(state_->admitting.begin(), state_->admitting.end(),
                                            [&](const auto& o) { return o->filing.flow == f.flow; });
            if (behind || !state_->room(f)) return SendResult<T>(Outcome::full, std::move(value));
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
            auto it = state_->flows.find(f.flow);
            if (f.picture == Picture::whole) {
                // In place of the untaken ones, and in their turn: pictures that replace each other faster than
                // the receiver takes messages are not put behind the other flows each time.
                using Turn = typename StateT::Turn;
                const Turn turn = it != state_->flows.end() && !it->second.waiting.empty() ? Turn::keep
                                                                                            : Turn::give_up;
                if (state_->discard_waiting(f.flow, after, turn) > 0) outcome = Outcome::replaced;
                if (it != state_->flows.end()) it->second.skipping = false;
                state_->admit(std::move(value), f, nullptr, after, turn);
                state_->progress(after);
            } else if (f.picture == Picture::delta) {
                if (it != state_->flows.end() &&
                    (it->second.skipping || it->second.waiting.size() >= state_->budgets.pictures)) {
                    it->second.skipping = true;
                    outcome = Outcome::dropped;
                    after.discarded.push_back(std::move(value));
                } else {
                    state_->admit(std::move(value), f, nullptr, after);
                }
            } else if (state_->room(f)) {
                state_->admit(std::move(value), f, nullptr, after);
            } else {
                outcome = Outcome::dropped;
                after.discarded.push_back(std::move(value));
            }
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
            auto& pending = state_->superseding;
            auto it = std::find_if(pending.begin(), pending.end(), [kind](const auto& p) { return p.first == kind; });
            if (it != pending.end()) {
                after.discarded.push_back(std::move(it->second));
                it->second = std::move(value);
            } else {
                pending.emplace_back(kind, std::move(value));
            }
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
        return state_->waiting + state_->superseding.size();
    }

    // The next superseding message only, none when there is none.
    std::optional<T> try_receive_superseding() {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone || state_->superseding.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->superseding.front().second));
        state_->superseding.pop_front();
        return item;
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
