#include "net/link_liveness.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tarq::ws {

LinkLiveness::LinkLiveness(std::chrono::milliseconds idle, std::chrono::milliseconds write_stall,
                           clock::TimePoint now, std::chrono::milliseconds message)
    : idle_(idle), stall_(write_stall), message_(message), heard_at_(now), moved_at_(now), checked_at_(now) {}

std::chrono::milliseconds LinkLiveness::check_every() const {
    return std::clamp<std::chrono::milliseconds>(std::min(idle_, stall_) / 60, kMinLinkCheck, kMaxLinkCheck);
}

// Bytes of the server's that wait unread in the kernel count as heard: while they wait, the silence is the
// reader's, and a pong may queue behind them.
LinkAction LinkLiveness::check(clock::TimePoint now, const LinkSample& sample) {
    if (given_up_) return {};
    if (sample.received != seen_received_ || sample.unread) {
        seen_received_ = sample.received;
        heard_at_ = now;
        ping_sent_ = false;
    }
    if (writes_stalled(now, sample))
        return give_up("connection timed out: the server took no data for " + text::duration_debug(stall_), true);
    if (auto allowed = message_overdue(now, sample))
        return give_up("connection timed out: the server began a message and did not finish it within " +
                           text::duration_debug(*allowed),
                       false);
    return judge_silence(now, sample);
}

// Only the time reads wait counts: a session busy with the message before never makes the server late.
std::optional<std::chrono::milliseconds> LinkLiveness::message_overdue(clock::TimePoint now,
                                                                       const LinkSample& sample) {
    const auto since = now - checked_at_;
    checked_at_ = now;
    if (sample.unfinished == 0) {
        message_read_for_ = {};
        return std::nullopt;
    }
    if (sample.reading) message_read_for_ += since;
    const uint64_t counted = std::min(sample.unfinished, kMessageCountedBytes);
    const std::chrono::milliseconds allowed = message_ + std::chrono::seconds(counted / kMessageBytesPerSecond);
    if (message_read_for_ < allowed) return std::nullopt;
    return allowed;
}

void LinkLiveness::ping_done(std::optional<uint64_t> end) {
    ping_in_flight_ = false;
    if (end) ping_end_ = *end;
}

LinkAction LinkLiveness::give_up(std::string reason, bool writing) {
    given_up_ = true;
    return LinkAction{LinkAction::Kind::give_up, std::move(reason), writing};
}

// Owed bytes are those the connection holds and those the kernel holds. They move when the peer acknowledges some
// (the kernel's queue shrinks by more than was added), or, where the kernel cannot tell, when it takes some. The
// limit counts from when bytes were first owed, or last moved.
bool LinkLiveness::writes_stalled(clock::TimePoint now, const LinkSample& sample) {
    const uint64_t added = sample.sent - seen_sent_;
    const bool moved = sample.kernel_queued ? seen_queued_ + added > *sample.kernel_queued : added > 0;
    seen_sent_ = sample.sent;
    seen_queued_ = sample.kernel_queued.value_or(0);
    last_queued_ = sample.kernel_queued;
    const bool owed = sample.waiting > 0 || sample.kernel_queued.value_or(0) > 0;
    if (!owed || moved || !owing_) moved_at_ = now;
    owing_ = owed;
    return owed && now - moved_at_ >= stall_;
}

// The ping overtakes what waits in the connection, then still has the kernel's queue ahead of it: it has reached
// the server once the kernel holds nothing sent before it.
LinkAction LinkLiveness::judge_silence(clock::TimePoint now, const LinkSample& sample) {
    if (!ping_sent_ && !ping_in_flight_ && now - heard_at_ >= idle_ / 2) {
        ping_sent_ = true;
        ping_in_flight_ = true;
        ping_reached_at_.reset();
        return LinkAction{LinkAction::Kind::ping, {}, false};
    }
    if (!ping_sent_ || ping_in_flight_) return {};
    if (!ping_reached_at_) {
        const uint64_t after_ping = sample.sent - ping_end_;
        if (last_queued_ && *last_queued_ > after_ping) return {};
        ping_reached_at_ = now;
    }
    if (now - heard_at_ >= idle_ && now - *ping_reached_at_ >= idle_ / 4)
        return give_up("connection timed out: nothing received from the server for " + text::duration_debug(idle_), false);
    return {};
}

}  // namespace tarq::ws
