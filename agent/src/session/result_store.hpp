// The results of work that outlived its session. A script, a package, a patch or a power action may end after the
// connection it was ordered on has gone; its one-shot result would then be lost, and the server could not tell the
// order from one that never ran. The store keeps such a result when the session's outbound queue refuses it (the
// queue has closed) or when it had not been delivered as the session ended (still queued, or written and not all
// acknowledged by the server's TCP: see session/outbound's Undelivered), and the next session sends it:
// once, the oldest first, within a bound in bytes and in age. Streamed output (script output, terminal output,
// progress, download chunks), periodic reports and what only makes sense on its own session (remote desktop,
// terminals, listings) are not kept.
//
// Never twice: a result is in the store, in a queue or on the link, never two of them at once. One handed to a
// session stays the store's until the session says the server has it (`sent`: its TCP acknowledged all of it) or the
// session ends; one that comes back, from its queue or unacknowledged from its link, keeps its age.
//
// The daemon's store lives in a file of its own (root, 0600, in the agent's state folder), rewritten whole and
// atomically a moment after each change, read at the next start: what a stop or a crash leaves kept is sent on the
// first link after it.
//
// Parties: each result is the daemon's own, or a console user's helper's, in the share of the helper session it
// answers. A helper's result is kept only as the answer to a request the daemon handed that helper, one per request,
// and a session's results never take more than its share; past the whole bound the largest party gives way first,
// so no party crowds out another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "tarq/agent_message.hpp"

namespace tarq::run {

// What the store holds at most, counted as the results' JSON text; the oldest go first past it.
inline constexpr size_t kKeptResultBytes = 4u << 20;
// What the results of one helper session may take of it.
inline constexpr size_t kHelperSessionShareBytes = kKeptResultBytes / 16;
// How long a result is kept from the moment it could not be sent; an older one is never sent.
inline constexpr std::chrono::hours kKeptResultAge{24};
// Test seam of kKeptResultAge, in milliseconds; see clock::shortened_by_env.
inline constexpr std::string_view kKeptResultAgeEnv = "TARQ_KEPT_RESULT_AGE_MS";
// The helper sessions the store remembers, and the requests each may owe, at most; the oldest go first.
inline constexpr size_t kMaxHelperSessions = 1024;
inline constexpr size_t kMaxOwedPerHelperSession = 256;

// The daemon's file of kept results, in the agent's state folder.
std::filesystem::path kept_results_path();

// The answer a helper owes for a request the daemon handed it.
enum class HelperAnswer : uint8_t { file_transfer = 0, folder = 1 };

class ResultStore {
public:
    struct Limits {
        size_t bytes = kKeptResultBytes;
        clock::Duration age = kKeptResultAge;
        size_t helper_session_bytes = kHelperSessionShareBytes;
    };
    // The daemon's limits: the defaults, with the test seam applied.
    static Limits daemon_limits();

    // `file`: where the store is kept (none: in memory only).
    ResultStore(std::shared_ptr<clock::Clock> clock, Limits limits, std::optional<std::filesystem::path> file = {});
    ~ResultStore();
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    // Whether a message of this kind is kept: the one-shot result of work done on the machine.
    static bool keeps(const AgentMessage& message);

    // Any thread, never waits on a session. Keeps `message` when it is a result this store keeps, and, from a
    // helper, answers a request handed to it; anything else is dropped, as a refused send always was. A result that
    // comes back after `take` handed it out keeps its age.
    void keep(const AgentMessage& message) noexcept;

    // The oldest kept result still within its age, for the attached session to send; those past it are dropped
    // with a log line.
    std::optional<AgentMessage> take();

    // The server has `message`: its TCP acknowledged every byte of it (the session calls it for each result so
    // delivered). One handed out by `take` is no longer the store's, and a helper's answer is no longer owed. Any
    // thread.
    void sent(const AgentMessage& message);

    // The session that sends what is kept: `wake` is called, from whatever thread keeps a result, after each one
    // is kept. Detaching once that session's queue is gone forgets what it was handed: it was written, and what
    // comes back from then on is a new result.
    void attach(std::function<void()> wake);
    void detach();

    // `session_id` is a session a console user's helper hosts: results that name it are that helper's.
    void helper_session(const std::string& session_id);
    // The daemon handed helper session `session_id` a request whose answer is `kind`.
    void expect_from_helper(const std::string& session_id, HelperAnswer kind);

    // Reads what an earlier run left in the file, before anything is kept; how many results it holds. A file that
    // cannot be read is moved aside (".damaged") with a log line. Blocking.
    size_t load();
    // Returns once the file holds what is kept now (a few seconds at most). Blocking.
    void flush();

    size_t size() const;
    size_t bytes() const;
    // What the results of `party` take ("": the daemon's own, else a helper session's id).
    size_t bytes_of(const std::string& party) const;

private:
    struct Entry {
        std::string text;  // the result's JSON
        size_t fingerprint = 0;
        clock::TimePoint kept_at;
        std::string party;  // "": the daemon's own, else the helper session's id
    };
    struct HelperSession {
        size_t owed[2] = {0, 0};  // by HelperAnswer
        uint64_t touched = 0;
    };
    struct Dropped {
        std::string text;
        int reason = 0;
    };
    static void log_dropped(const std::vector<Dropped>& dropped, const Limits& limits);

    void insert_locked(Entry entry, std::vector<Dropped>& dropped);
    void erase_at_locked(const std::deque<Entry>::iterator& at, std::vector<Dropped>& dropped, int reason);
    // Drops the entries past the age limit from the front. Lock held.
    void expire_locked(clock::TimePoint now, std::vector<Dropped>& dropped);
    // Which party `message` (fingerprint `fp`) is kept for, taking back what handed or passed says; none when it is
    // not kept (a helper's result no request asked for). Lock held.
    std::optional<Entry> admit_locked(const AgentMessage& message, std::string text, size_t fp);
    HelperSession* helper_locked(const std::string& session_id);
    void changed_locked();
    void write_loop();
    std::string file_text_locked() const;

    std::shared_ptr<clock::Clock> clock_;
    const Limits limits_;
    const std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
    size_t bytes_ = 0;
    std::unordered_map<std::string, size_t> party_bytes_;
    // Results handed to the attached session, by their text's hash, until it has sent them: kept in the file, and
    // one that comes back keeps its first time.
    std::unordered_multimap<size_t, Entry> handed_;
    // Helpers' answers the attached session carried, by hash, with their party: one that comes back is kept.
    std::unordered_multimap<size_t, std::string> passed_;
    std::unordered_map<std::string, HelperSession> helpers_;
    uint64_t helper_clock_ = 0;
    std::function<void()> wake_;
    // The file's writer: a change raises `generation_`, the writer brings `written_` up to it.
    std::condition_variable write_wanted_, written_cv_;
    uint64_t generation_ = 0, written_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace tarq::run
