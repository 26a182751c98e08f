// The results of work that outlived its session. A script, a package, a patch or a power action may end after the
// connection it was ordered on has gone; its one-shot result would then be lost, and the server could not tell the
// order from one that never ran. The store keeps such a result when the session's outbound queue refuses it (the
// queue has closed) or when it had not been delivered as the session ended (still queued, or written and not all
// acknowledged by the server's TCP: see session/outbound's Undelivered), and the next session sends it:
// once, the oldest first, within a bound in bytes and in age. Streamed output (script output, terminal output,
// progress, download chunks), periodic reports and what only makes sense on its own session (remote desktop,
// terminals, listings) are not kept.
//
// Never twice: a result is in the store, in a queue or on the link, never two of them at once; one the server's TCP
// has acknowledged is delivered, and forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"
#include "tarq/agent_message.hpp"

namespace tarq::run {

// What the store holds at most, counted as the results' JSON text; the oldest go first past it.
inline constexpr size_t kKeptResultBytes = 4u << 20;
// How long a result is kept from the moment it could not be sent; an older one is never sent.
inline constexpr std::chrono::hours kKeptResultAge{24};
// Test seam of kKeptResultAge, in milliseconds; see clock::shortened_by_env.
inline constexpr std::string_view kKeptResultAgeEnv = "TARQ_KEPT_RESULT_AGE_MS";

class ResultStore {
public:
    struct Limits {
        size_t bytes = kKeptResultBytes;
        clock::Duration age = kKeptResultAge;
    };
    // The daemon's limits: the defaults, with the test seam applied.
    static Limits daemon_limits();

    ResultStore(std::shared_ptr<clock::Clock> clock, Limits limits);
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    // Whether a message of this kind is kept: the one-shot result of work done on the machine.
    static bool keeps(const AgentMessage& message);

    // Any thread, never waits on a session. Keeps `message` when it is a result this store keeps; anything else is
    // dropped, as a refused send always was. A result that comes back after `take` handed it out keeps its age.
    void keep(AgentMessage message) noexcept;

    // The oldest kept result still within its age, for the attached session to send; those past it are dropped
    // with a log line.
    std::optional<AgentMessage> take();

    // The session that sends what is kept: `wake` is called, from whatever thread keeps a result, after each one
    // is kept. Detaching once that session's queue is gone forgets what it was handed: what comes back from then
    // on is a new result.
    void attach(std::function<void()> wake);
    void detach();

    size_t size() const;
    size_t bytes() const;

private:
    struct Entry {
        AgentMessage message;
        size_t bytes = 0;
        clock::TimePoint kept_at;
        size_t fingerprint = 0;
    };

    // Drops the entries past the age limit from the front, into `dropped`. Lock held.
    void expire_locked(clock::TimePoint now, std::deque<Entry>& dropped);

    std::shared_ptr<clock::Clock> clock_;
    const Limits limits_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
    size_t bytes_ = 0;
    // Results handed to the attached session, by their text's hash: one that comes back keeps its first time.
    std::unordered_multimap<size_t, clock::TimePoint> handed_;
    std::function<void()> wake_;
};

}  // namespace tarq::run
