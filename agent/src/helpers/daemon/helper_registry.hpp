// The registry of one connection's remote helpers, keyed by the server's session ids: the running helpers, the
// starts under way, and the closes and ICE candidates that arrived while a helper was still starting. The session
// owns it; the dispatcher, the start tasks and the outbound pump use it from their own strands. Every operation
// takes its one lock and returns without waiting for anything: what must then be awaited (a handle dropped on the
// blocking pool, a kill scheduled) is the caller's, after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/async_semaphore.hpp"
#include "common/bounded_queue.hpp"
#include "helpers/daemon/helper_handle.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::run {

using OutboundSender = bounded_queue::Sender<AgentMessage>;

// Set exactly when the session started in ad-hoc support mode; only ever cleared (upgrade_to_persistent).
using AdHocFlag = std::atomic<bool>;

struct BufferedIceCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<uint32_t> sdp_m_line_index;
};

// Session ids held in each pending table for helpers that have not registered; ids that never register would
// otherwise grow the tables for as long as the connection lasts.
inline constexpr size_t kMaxPendingSessions = 256;
inline constexpr size_t kMaxBufferedIcePerSession = 64;
// A candidate line is a few hundred bytes: a session's held candidates get room for 64 of 1 KiB, and all sessions
// together for a sixteenth of what the count bounds alone would let in, so that a server sending huge candidates
// for ids that never start cannot make the daemon hold them.
inline constexpr size_t kMaxBufferedIceBytesPerSession = 64 * 1024;
inline constexpr size_t kMaxBufferedIceBytes = 1024 * 1024;

// The candidates held back per session, and the bytes they hold (session ids included), kept in step.
class PendingIceLists {
public:
    using List = std::vector<BufferedIceCandidate>;

    // Appends `c` to the list of `session_id` (made on first use) when every bound leaves room; false when one is
    // reached, and nothing is held.
    bool hold(const std::string& session_id, BufferedIceCandidate c) {
        auto it = lists_.find(session_id);
        const bool fresh = it == lists_.end();
        if (fresh && lists_.size() >= kMaxPendingSessions) return false;
        const size_t count = fresh ? 0 : it->second.candidates.size();
        const size_t list_bytes = fresh ? session_id.size() : it->second.bytes;
        const size_t added = bytes_of(c) + (fresh ? session_id.size() : 0);
        if (count >= kMaxBufferedIcePerSession || list_bytes + bytes_of(c) > kMaxBufferedIceBytesPerSession ||
            bytes_ + added > kMaxBufferedIceBytes)
            return false;
        if (fresh) it = lists_.try_emplace(session_id, Held{{}, session_id.size()}).first;
        it->second.bytes += bytes_of(c);
        it->second.candidates.push_back(std::move(c));
        bytes_ += added;
        return true;
    }
    // The list of `session_id`, removed (empty when none was held).
    List take(const std::string& session_id) {
        auto it = lists_.find(session_id);
        if (it == lists_.end()) return {};
        bytes_ -= it->second.bytes;
        List out = std::move(it->second.candidates);
        lists_.erase(it);
        return out;
    }
    size_t count(const std::string& session_id) const {
        auto it = lists_.find(session_id);
        return it == lists_.end() ? 0 : it->second.candidates.size();
    }
    bool empty() const { return lists_.empty(); }
    size_t bytes() const { return bytes_; }

private:
    static size_t bytes_of(const BufferedIceCandidate& c) {
        return c.candidate.size() + (c.sdp_mid ? c.sdp_mid->size() : 0);
    }
    struct Held {
        List candidates;
        size_t bytes = 0;  // the candidates' and the id's
    };
    std::unordered_map<std::string, Held> lists_;
    size_t bytes_ = 0;
};

// A pending close holds only its reason: its session id is most of what it costs, and is what a server sending
// closes for ids that never start could make the daemon hold. Room for kMaxPendingSessions ids of 64 bytes.
inline constexpr size_t kMaxPendingCloseBytes = 16 * 1024;

// The close held back per session, and the bytes the table holds (each id, and an entry's bookkeeping).
class PendingCloses {
public:
    // Holds `reason` for `session_id`, replacing an earlier one; false when a new id finds the table full.
    bool hold(const std::string& session_id, CloseReason reason) {
        if (auto it = closes_.find(session_id); it != closes_.end()) {
            it->second = reason;
            return true;
        }
        if (closes_.size() >= kMaxPendingSessions || bytes_ + bytes_of(session_id) > kMaxPendingCloseBytes)
            return false;
        closes_.emplace(session_id, reason);
        bytes_ += bytes_of(session_id);
        return true;
    }
    // The close held for `session_id`, removed.
    std::optional<CloseReason> take(const std::string& session_id) {
        auto it = closes_.find(session_id);
        if (it == closes_.end()) return std::nullopt;
        const CloseReason reason = it->second;
        bytes_ -= bytes_of(session_id);
        closes_.erase(it);
        return reason;
    }
    std::optional<CloseReason> held(const std::string& session_id) const {
        auto it = closes_.find(session_id);
        return it == closes_.end() ? std::nullopt : std::optional<CloseReason>(it->second);
    }
    bool empty() const { return closes_.empty(); }
    size_t bytes() const { return bytes_; }

private:
    static size_t bytes_of(const std::string& session_id) { return session_id.size() + sizeof(CloseReason); }
    std::unordered_map<std::string, CloseReason> closes_;
    size_t bytes_ = 0;
};

class HelperRegistry {
public:
    using Handle = remote_helper::HelperHandle;
    using HandOver = remote_helper::HandOver;

    // A new request for `session_id`: its turn, which overtakes every earlier start of the session still under way,
    // and the helper serving the session until now, taken out and marked replaced (its end is not reported). A close
    // held back for the session was the earlier request's, and goes.
    struct Begun {
        uint64_t turn = 0;
        std::optional<Handle> replaced;
    };
    Begun begin_start(const std::string& session_id);

    // Where a later message of the session goes: the hand-over of its helper, none when no helper serves it.
    std::optional<HandOver> route(const std::string& session_id) const;
    bool hosts(const std::string& session_id) const;

    // A candidate goes to the session's helper (`candidate` left for the caller to hand over), or is held back for a
    // helper still starting (taken from `candidate`; refused when a bound is reached). Decided under the lock that
    // registration takes, so a registering helper finds what is held.
    enum class IceHeld { held, full };
    std::variant<HandOver, IceHeld> route_ice(const std::string& session_id, BufferedIceCandidate& candidate);

    // The server's close: the session's helper taken out, for the caller to hand the close and schedule its kill;
    // or the close held back for a helper still starting (`dropped` when the table is full).
    struct Closing {
        std::optional<Handle> helper;
        bool dropped = false;
    };
    Closing close(const std::string& session_id, CloseReason reason);
    // The session's helper taken out (none when no helper serves it).
    std::optional<Handle> take(const std::string& session_id);

    // Ends a started helper's waiting period (turn `turn`). Unless a newer request overtook the start, its held
    // close is taken; with none, the held candidates are handed to the helper in order before any newer one can
    // reach it, and the helper is entered, unless its reader has already queued the session's close (the outbound
    // pump may have passed that close before the entry existed, and nothing would remove it). An overtaken start
    // takes nothing: what is held is the newest start's. Every outcome but `registered` gives the handle back.
    struct Finished {
        enum class Outcome { registered, closed, overtaken, gone } outcome = Outcome::registered;
        std::optional<CloseReason> close;  // closed: the close that came meanwhile
        size_t replayed = 0;               // candidates handed over
        std::optional<Handle> handle;      // all but registered
    };
    Finished finish_start(Handle handle, const std::string& session_id, uint64_t turn);

    // A start of turn `turn` that failed: unless overtaken, the session's held close and candidates go, and so does
    // the helper still running it from an earlier request (taken out and marked replaced, for the caller to drop).
    struct Abandoned {
        bool overtaken = false;  // a newer request's start owns the session: nothing of it was touched
        std::optional<Handle> earlier;
    };
    Abandoned abandon_start(const std::string& session_id, uint64_t turn);

    // A `remote_desktop_closed` passing out: the helper whose reader queued it is taken out (or one without a fate);
    // a helper that has since replaced it under the same id serves on.
    std::optional<Handle> pass_close(const std::string& session_id);

    // Every helper, taken out (the session's end).
    std::unordered_map<std::string, Handle> take_all();

    // The turns of the long lines the connection's helpers send (one at a time, whichever helper sends it).
    const std::shared_ptr<AsyncSemaphore>& long_lines() const { return long_lines_; }

    // What is held, for the tests.
    std::optional<CloseReason> held_close(const std::string& session_id) const;
    size_t held_candidates(const std::string& session_id) const;
    size_t held_ice_bytes() const;
    bool holds_nothing_back() const;  // no close, no candidate held
    bool starting(const std::string& session_id) const;

private:
    // Whether `turn` is the latest start of `session_id` (the lock held).
    bool latest_locked(const std::string& session_id, uint64_t turn) const;
    std::optional<Handle> take_for_replacement_locked(const std::string& session_id);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Handle> helpers_;
    // The latest start of each session id still under way. A start that a newer request for the same id overtook
    // registers nothing and reports nothing: the session's held candidates and close wait for the newest one.
    std::unordered_map<std::string, uint64_t> latest_;
    uint64_t issued_ = 0;
    PendingCloses closes_;
    PendingIceLists ice_;
    const std::shared_ptr<AsyncSemaphore> long_lines_ = std::make_shared<AsyncSemaphore>(1);
};

}  // namespace tarq::run
