// Whether the server link is still alive, as a pure state machine: each check hands in the time and what the
// connection and the kernel counted, and gets back what to do (nothing, send a ping, give the link up). No socket,
// no timer: the WebSocket connection does the I/O and asks on its own cadence.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace tarq::ws {

// How often the checks look at what moved: a sixtieth of the shorter limit (1 s for the daemon's), within these
// bounds.
inline constexpr std::chrono::milliseconds kMinLinkCheck{10};
inline constexpr std::chrono::milliseconds kMaxLinkCheck{1000};

// A message the server has begun must be finished within this, while a read waits for it, and a second more for
// each kMessageBytesPerSecond of it that has arrived (up to a message of kMessageCountedBytes): a large message on a
// slow downlink takes its time, a message fed a byte now and then does not hold the link for ever.
inline constexpr std::chrono::seconds kMessageDeadline{30};
inline constexpr uint64_t kMessageBytesPerSecond = 64 * 1024;
inline constexpr uint64_t kMessageCountedBytes = 64u << 20;

// What the connection counted when a check runs.
struct LinkSample {
    uint64_t received = 0;  // bytes read from the socket so far
    bool unread = false;    // bytes of the server's wait unread in the kernel
    uint64_t sent = 0;      // bytes handed to the socket so far
    uint64_t waiting = 0;   // bytes the connection still holds to hand to the socket
    // Bytes the kernel holds for the socket, not yet sent or not yet acknowledged; none where it cannot tell.
    std::optional<uint64_t> kernel_queued;
    // Bytes of a message the server has begun and not finished (0: none begun), and whether a read waits for it.
    uint64_t unfinished = 0;
    bool reading = false;
};

struct LinkAction {
    enum class Kind : uint8_t { none, ping, give_up };
    Kind kind = Kind::none;
    std::string reason;    // give_up: the error text
    bool writing = false;  // give_up: its writes made no progress (else nothing arrived, or too little)
};

// Alive while bytes move either way. Nothing heard for half of `idle`: a ping. Nothing heard for the whole limit
// and the ping with the server for a quarter of it (it has left the kernel's queue), so that a ping held up behind
// a slow uplink's backlog is not taken for a dead server: given up. Bytes owed to the server and none of them
// taken for `write_stall`, however much the server sends: given up. A message begun and not finished within
// `message` of reading (and its allowance for its size, see kMessageDeadline): given up, however many bytes of it
// trickle in. Once given up, it stays so and asks nothing.
class LinkLiveness {
public:
    LinkLiveness(std::chrono::milliseconds idle, std::chrono::milliseconds write_stall, clock::TimePoint now,
                 std::chrono::milliseconds message = kMessageDeadline);

    std::chrono::milliseconds check_every() const;
    LinkAction check(clock::TimePoint now, const LinkSample& sample);
    // The ping asked for has been handed to the socket whole, with `end` bytes sent then; none when it failed.
    void ping_done(std::optional<uint64_t> end);
    bool given_up() const { return given_up_; }

private:
    LinkAction give_up(std::string reason, bool writing);
    bool writes_stalled(clock::TimePoint now, const LinkSample& sample);
    LinkAction judge_silence(clock::TimePoint now, const LinkSample& sample);
    // The time the unfinished message was allowed, once it is past it.
    std::optional<std::chrono::milliseconds> message_overdue(clock::TimePoint now, const LinkSample& sample);

    std::chrono::milliseconds idle_, stall_, message_;
    clock::TimePoint heard_at_, moved_at_, checked_at_;
    clock::Duration message_read_for_{};  // how long reads have waited for the unfinished message
    uint64_t seen_received_ = 0, seen_sent_ = 0, seen_queued_ = 0;
    std::optional<uint64_t> last_queued_;
    bool owing_ = false;
    bool ping_sent_ = false, ping_in_flight_ = false;
    uint64_t ping_end_ = 0;
    std::optional<clock::TimePoint> ping_reached_at_;
    bool given_up_ = false;
};

}  // namespace tarq::ws
