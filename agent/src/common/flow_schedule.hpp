// The order in which a shared link's messages leave, as a pure state machine: messages come in with how they are
// filed (flow, lane, bytes, picture), the next one to write comes out. No lock, no waiting, no socket: the outbound
// queue (common/bounded_queue) holds the waiters around it.
//
//   FlowSchedule<Item> s(budgets);
//   s.admit(item, filing);                 // queued in its flow; pictures may give way (admit_latest)
//   while (auto next = s.take()) write(next->item);   // reports first, then interactive, then bulk
//   s.settle();                            // what was taken has been written: its bytes leave the budgets
//
// Each flow keeps its own order. Messages a newer copy makes worthless (a heartbeat) go ahead of every flow, one of
// each kind. Then the interactive lane before the bulk lane, except that bulk takes its turn once interactive has
// taken an allowance of bytes while bulk waited. Within a lane the flows share by bytes, deficit round robin: each
// flow in its turn is credited a quantum and sends while its credit covers its next message, so a flow of large
// messages gets no more of the link than a flow of small ones. A flow that runs out of messages keeps what is left
// of its credit, up to a quantum, for when its next one comes: a stream whose next picture comes just after the
// last one has left is not short of its share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarq::flow_schedule {

enum class Lane : uint8_t { interactive = 0, bulk = 1 };
// Whether a message is a picture of a stream, and whether it stands alone (a JPEG, a key frame) or needs the
// pictures before it (a video delta).
enum class Picture : uint8_t { none, whole, delta };

// How one message is filed.
struct Filing {
    uint64_t flow = 0;
    Lane lane = Lane::interactive;
    size_t bytes = 1;
    Picture picture = Picture::none;
    // A flow whose waiting messages this one makes worthless (a session's end: its pictures).
    std::optional<uint64_t> ends;
};

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

struct Budgets {
    size_t interactive = kUnbounded;  // what the interactive lane holds, waiting or taken and not yet settled
    size_t bulk = kUnbounded;         // the same for the bulk lane
    size_t flow = kUnbounded;         // what one flow has waiting
    size_t pictures = 1;              // how many pictures one picture flow has waiting
    // Taken messages count against their lane until they are settled (written); otherwise taking one makes room.
    bool until_settled = false;
};

// While both lanes have messages waiting, interactive ones go first until they have taken this many bytes more
// than kInteractiveShare times what bulk took meanwhile; then bulk has a turn.
inline constexpr size_t kInteractiveAllowance = 1 << 20;
inline constexpr size_t kInteractiveShare = 4;
// The credit a flow gets in each of its turns: what the flows of a lane take in turn, at least.
inline constexpr size_t kQuantumBytes = 16 * 1024;
// How many flows with nothing waiting keep their credit at most; past it, all of them lose it.
inline constexpr size_t kKeptCredits = 256;

enum class Outcome : uint8_t {
    queued,
    replaced,  // queued in place of untaken pictures of its flow
    dropped,   // given up: its flow is skipping to a picture that stands alone (or a plain queue was full)
    full,      // not queued, handed back: no room now (try_send)
    closed,    // not queued, handed back: the receiver is gone
};

template <class Item>
class FlowSchedule {
public:
    struct Taken {
        Item item;
        Filing filing;
    };
    // What an admission did, and the items it gave up (replaced pictures, pictures a session's end made
    // worthless, or the item itself when it was dropped).
    struct Admitted {
        Outcome outcome = Outcome::queued;
        std::vector<Item> given_up;
    };

    explicit FlowSchedule(Budgets budgets) : budgets_(budgets) {}

    const Budgets& budgets() const { return budgets_; }

    // The filing as the schedule counts it: a message weighs one byte at least.
    static Filing normalised(Filing f) {
        f.bytes = std::max<size_t>(f.bytes, 1);
        return f;
    }

    // Whether a message filed `f` is within its lane's and its flow's budget now.
    bool room(const Filing& f) const {
        if (lane_bytes_[index(f.lane)] >= lane_budget(f.lane)) return false;
        auto it = flows_.find(f.flow);
        if (it == flows_.end()) return true;
        if (f.picture != Picture::none) return it->second.waiting.size() < budgets_.pictures;
        return it->second.bytes < budgets_.flow;
    }
    // Whether a lane holds no more than its budget (a message taken past it has left room again).
    bool lane_within_budget(Lane lane) const { return lane_bytes_[index(lane)] <= lane_budget(lane); }
    bool flow_within_budget(uint64_t flow) const {
        auto it = flows_.find(flow);
        return it == flows_.end() || it->second.bytes <= budgets_.flow;
    }

    // Queues `item` at the end of its flow. A message that ends a flow gives that flow's waiting messages up.
    Admitted admit(Item item, const Filing& filing) {
        const Filing f = normalised(filing);
        Admitted out;
        if (f.ends) end_flow(*f.ends, out.given_up);
        append(std::move(item), f);
        return out;
    }

    // Queues a picture without waiting: one that stands alone in place of its flow's untaken pictures (`replaced`
    // when there were any); one that needs the pictures before it given up (`dropped`) when its flow has its
    // pictures waiting, and so is every later one until one that stands alone comes. Anything else is queued when
    // there is room and given up when there is none.
    Admitted admit_latest(Item item, const Filing& filing) {
        const Filing f = normalised(filing);
        Admitted out;
        auto it = flows_.find(f.flow);
        if (f.picture == Picture::whole) {
            if (f.ends) end_flow(*f.ends, out.given_up);
            if (it != flows_.end()) it->second.skipping = false;
            if (it != flows_.end() && !it->second.waiting.empty()) {
                replace_waiting(it->second, std::move(item), f, out.given_up);
                out.outcome = Outcome::replaced;
            } else {
                append(std::move(item), f);
            }
        } else if (f.picture == Picture::delta) {
            if (it != flows_.end() && (it->second.skipping || it->second.waiting.size() >= budgets_.pictures)) {
                it->second.skipping = true;
                out.outcome = Outcome::dropped;
                out.given_up.push_back(std::move(item));
            } else {
                append(std::move(item), f);
            }
        } else if (room(f)) {
            if (f.ends) end_flow(*f.ends, out.given_up);
            append(std::move(item), f);
        } else {
            out.outcome = Outcome::dropped;
            out.given_up.push_back(std::move(item));
        }
        return out;
    }

    // Queues `item` ahead of every flow and outside the budgets, in place of an untaken one of the same `kind`
    // (which keeps its place); the one it replaced, if any.
    std::optional<Item> supersede(Item item, unsigned kind) {
        auto it = std::find_if(superseding_.begin(), superseding_.end(),
                               [kind](const auto& p) { return p.first == kind; });
        if (it == superseding_.end()) {
            superseding_.emplace_back(kind, std::move(item));
            return std::nullopt;
        }
        std::optional<Item> old(std::move(it->second));
        it->second = std::move(item);
        return old;
    }

    // The next message to write, none when nothing waits.
    std::optional<Taken> take() {
        std::optional<Taken> out;
        if (auto report = take_superseding()) {
            out.emplace(Taken{std::move(*report), Filing{}});
            return out;
        }
        const std::optional<Lane> lane = next_lane();
        if (!lane) return out;
        out = take_from(*lane);
        const size_t bytes = out->filing.bytes;
        if (*lane == Lane::interactive && !rings_[1].empty()) {
            allowance_ -= std::min(allowance_, bytes);
        } else if (*lane == Lane::bulk && !rings_[0].empty()) {
            allowance_ = std::min(kInteractiveAllowance, allowance_ + kInteractiveShare * bytes);
        }
        if (budgets_.until_settled) {
            unsettled_[index(*lane)] += bytes;
        } else {
            lane_bytes_[index(*lane)] -= bytes;
        }
        return out;
    }

    // The next superseding message only.
    std::optional<Item> take_superseding() {
        if (superseding_.empty()) return std::nullopt;
        std::optional<Item> item(std::move(superseding_.front().second));
        superseding_.pop_front();
        return item;
    }

    // Every message taken so far has been written: its bytes leave its lane's budget.
    void settle() {
        for (size_t lane = 0; lane < 2; ++lane) {
            lane_bytes_[lane] -= unsettled_[lane];
            unsettled_[lane] = 0;
        }
    }

    // Everything still waiting, in no particular order; the schedule is empty after.
    std::vector<Item> clear() {
        std::vector<Item> out;
        for (auto& [key, flow] : flows_)
            for (auto& e : flow.waiting) out.push_back(std::move(e.item));
        for (auto& [kind, item] : superseding_) out.push_back(std::move(item));
        flows_.clear();
        kept_credit_.clear();
        superseding_.clear();
        for (auto& ring : rings_) ring.clear();
        lane_bytes_[0] = lane_bytes_[1] = unsettled_[0] = unsettled_[1] = 0;
        waiting_ = 0;
        turn_begun_[0] = turn_begun_[1] = false;
        return out;
    }

    // Messages waiting in flows, and ahead of them.
    size_t waiting() const { return waiting_; }
    size_t superseding() const { return superseding_.size(); }
    bool available() const { return waiting_ > 0 || !superseding_.empty(); }
    size_t lane_bytes(Lane lane) const { return lane_bytes_[index(lane)]; }

private:
    struct Entry {
        Item item;
        Filing filing;
    };
    struct Flow {
        std::deque<Entry> waiting;
        size_t bytes = 0;
        size_t credit = 0;      // deficit round robin: bytes it may still send in its turns
        bool skipping = false;  // giving up pictures until one that stands alone
    };

    static size_t index(Lane lane) { return static_cast<size_t>(lane); }
    size_t lane_budget(Lane lane) const { return lane == Lane::bulk ? budgets_.bulk : budgets_.interactive; }

    // At the end of its flow; a flow that had nothing waiting joins its lane's ring at the back (unless it kept
    // its place there).
    void append(Item item, const Filing& f) {
        Flow& flow = flows_[f.flow];
        auto& ring = rings_[index(f.lane)];
        if (flow.waiting.empty() && std::find(ring.begin(), ring.end(), f.flow) == ring.end()) {
            ring.push_back(f.flow);
            if (auto kept = kept_credit_.find(f.flow); kept != kept_credit_.end()) {
                flow.credit = kept->second;
                kept_credit_.erase(kept);
            }
        }
        flow.waiting.push_back(Entry{std::move(item), f});
        flow.bytes += f.bytes;
        lane_bytes_[index(f.lane)] += f.bytes;
        ++waiting_;
    }

    // Takes the flow out of its lane's ring; the turn it had ends with it.
    void leave_ring(uint64_t key, Lane lane) {
        auto& ring = rings_[index(lane)];
        auto it = std::find(ring.begin(), ring.end(), key);
        if (it == ring.end()) return;
        if (it == ring.begin()) turn_begun_[index(lane)] = false;
        ring.erase(it);
    }

    // Gives up the waiting messages of a flow.
    void discard_waiting(uint64_t key, Flow& flow, std::vector<Item>& out) {
        if (flow.waiting.empty()) return;
        leave_ring(key, flow.waiting.front().filing.lane);
        for (auto& e : flow.waiting) {
            lane_bytes_[index(e.filing.lane)] -= e.filing.bytes;
            --waiting_;
            out.push_back(std::move(e.item));
        }
        flow.waiting.clear();
        flow.bytes = 0;
        flow.credit = 0;
    }

    // A newer picture in place of a flow's waiting ones: the flow keeps its place in its lane and the credit of
    // its turn, so pictures that are replaced faster than the link takes them still get their share.
    void replace_waiting(Flow& flow, Item item, const Filing& f, std::vector<Item>& out) {
        const Lane was = flow.waiting.front().filing.lane;
        for (auto& e : flow.waiting) {
            lane_bytes_[index(e.filing.lane)] -= e.filing.bytes;
            --waiting_;
            out.push_back(std::move(e.item));
        }
        flow.waiting.clear();
        flow.bytes = 0;
        if (was != f.lane) {
            leave_ring(f.flow, was);
            flow.credit = 0;
        }
        append(std::move(item), f);
    }

    void end_flow(uint64_t key, std::vector<Item>& out) {
        kept_credit_.erase(key);
        auto it = flows_.find(key);
        if (it == flows_.end()) return;
        discard_waiting(key, it->second, out);
        flows_.erase(it);
    }

    // The lane whose turn it is, none when nothing waits.
    std::optional<Lane> next_lane() {
        const bool interactive = !rings_[0].empty(), bulk = !rings_[1].empty();
        if (!bulk) allowance_ = kInteractiveAllowance;
        if (interactive && (!bulk || allowance_ > 0)) return Lane::interactive;
        if (bulk) return Lane::bulk;
        return std::nullopt;
    }

    // Deficit round robin over the lane's flows: the flow at the front is credited a quantum as its turn begins
    // and sends while its credit covers its next message; then the next flow's turn. When no flow's credit would
    // cover its next message in this round, the rounds that would pass with nothing sent are credited at once.
    std::optional<Taken> take_from(Lane lane) {
        auto& ring = rings_[index(lane)];
        bool& begun = turn_begun_[index(lane)];
        size_t passed = 0;
        for (;;) {
            Flow& flow = flows_.at(ring.front());
            if (!begun) {
                flow.credit += kQuantumBytes;
                begun = true;
            }
            if (flow.credit >= flow.waiting.front().filing.bytes) return take_head(lane, flow);
            ring.push_back(ring.front());
            ring.pop_front();
            begun = false;
            if (++passed == ring.size()) {
                credit_idle_rounds(ring);
                passed = 0;
            }
        }
    }

    // Every flow of the ring has had its credit and none can send: each is credited the rounds until the first of
    // them can, less the one it gets as its next turn begins.
    void credit_idle_rounds(const std::deque<uint64_t>& ring) {
        size_t rounds = std::numeric_limits<size_t>::max();
        for (uint64_t key : ring) {
            const Flow& flow = flows_.at(key);
            const size_t short_by = flow.waiting.front().filing.bytes - flow.credit;
            rounds = std::min(rounds, (short_by + kQuantumBytes - 1) / kQuantumBytes);
        }
        if (rounds <= 1) return;
        for (uint64_t key : ring) flows_.at(key).credit += (rounds - 1) * kQuantumBytes;
    }

    Taken take_head(Lane lane, Flow& flow) {
        auto& ring = rings_[index(lane)];
        const uint64_t key = ring.front();
        Entry e = std::move(flow.waiting.front());
        flow.waiting.pop_front();
        flow.bytes -= e.filing.bytes;
        flow.credit -= e.filing.bytes;
        --waiting_;
        if (flow.waiting.empty() || flow.waiting.front().filing.lane != lane) {
            // Its turn in this lane is over: a flow with nothing waiting keeps what it has left for its next
            // message, one whose next message is of the other lane starts there afresh.
            ring.pop_front();
            turn_begun_[index(lane)] = false;
            if (!flow.waiting.empty()) {
                flow.credit = 0;
                rings_[index(flow.waiting.front().filing.lane)].push_back(key);
            } else {
                keep_credit(key, std::min(flow.credit, kQuantumBytes));
                flow.credit = 0;
                if (!flow.skipping) flows_.erase(key);
            }
        }
        return Taken{std::move(e.item), e.filing};
    }

    void keep_credit(uint64_t key, size_t credit) {
        if (credit == 0) return;
        if (kept_credit_.size() >= kKeptCredits) kept_credit_.clear();
        kept_credit_[key] = credit;
    }

    const Budgets budgets_;
    std::unordered_map<uint64_t, Flow> flows_;
    std::unordered_map<uint64_t, size_t> kept_credit_;  // of flows with nothing waiting
    std::deque<uint64_t> rings_[2];     // per lane, the flows whose next message is of it, in turn
    bool turn_begun_[2] = {false, false};  // the front flow of the ring has had its credit for this turn
    size_t lane_bytes_[2] = {0, 0};     // waiting, and taken but not settled
    size_t unsettled_[2] = {0, 0};
    size_t waiting_ = 0;
    std::deque<std::pair<unsigned, Item>> superseding_;  // oldest kind first
    size_t allowance_ = kInteractiveAllowance;
};

}  // namespace tarq::flow_schedule
