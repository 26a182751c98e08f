// Holds back a library's log message that repeats: one of a kind reaches the log at most once per interval, and the
// next one written says how many like it were held back in between.
//
//   RepeatLimiter limiter(std::chrono::seconds(1));
//   limiter.offer(kind, now, [=](uint64_t held_back) { TARQ_WARN(..., {"repeated", held_back}); });
//   limiter.flush(now);  // from a timer: a burst that stopped still gets its last line and count out
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarq::webrtc {

class RepeatLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // Writes one message; `held_back` is how many of its kind were held back since the previous one written.
    using Writer = std::function<void(uint64_t held_back)>;

    // Kinds followed at once: past them a new kind is written without a limit rather than lost.
    static constexpr size_t kMaxKinds = 256;

    // `interval`: the least time between two messages of one kind written.
    explicit RepeatLimiter(Clock::duration interval, size_t max_kinds = kMaxKinds);

    // A message of `kind` at `now`: written at once (by `write`, on the caller's thread, outside the limiter's lock)
    // when none of its kind was written within the interval before; else held back, `write` kept as its kind's latest.
    void offer(std::string kind, Clock::time_point now, Writer write);
    // Writes the latest message held back of every kind whose interval is over, and forgets the quiet kinds.
    void flush(Clock::time_point now);

private:
    struct Kind {
        Clock::time_point written;  // when the last one of the kind was written
        uint64_t held = 0;          // held back since then
        Writer latest;              // the last of those
    };

    Clock::duration interval_;
    size_t max_kinds_;
    std::mutex mutex_;
    std::unordered_map<std::string, Kind> kinds_;
};

}  // namespace tarq::webrtc
