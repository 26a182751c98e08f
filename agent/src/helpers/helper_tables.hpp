// The tables of one connection's remote helpers, keyed by the server's session ids: the running helpers, the
// closes and the ICE candidates that arrived while a helper was still starting. The session owns them; the start
// tasks here fill and drain them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/bounded_queue.hpp"
#include "helpers/remote_helper.hpp"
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

// The latest start of each session id still under way. A start that a newer request for the same id overtook
// registers nothing and reports nothing: the session's held candidates and close wait for the newest one.
struct SessionStarts {
    std::unordered_map<std::string, uint64_t> latest;
    uint64_t issued = 0;
};

using HelperTable = Locked<std::unordered_map<std::string, remote_helper::HelperHandle>>;
using StartTable = Locked<SessionStarts>;
using PendingCloseTable = Locked<PendingCloses>;
using PendingIceTable = Locked<PendingIceLists>;

}  // namespace tarq::run
