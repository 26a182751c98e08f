// The power, wake-on-LAN and log-ring arms. Power actions and wake-on-LAN hold the session while they run (on the
// blocking pool, so no I/O thread waits for a tool or a socket) and are answered at once.

#include "logging/logbuf.hpp"
#include "logging/logging.hpp"
#include "operations/wake_on_lan.hpp"
#include "platform/macos.hpp"
#include "session/arms.hpp"
#include "common/runtime.hpp"
#include "tarq/value_sets.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

// The ring's clock counts nanoseconds in 64 bits (about 292 years either side of 1970); a `since` outside that
// range is held at its end rather than wrapping round.
logbuf::Timestamp ring_time(const wire::Timestamp& t) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    constexpr auto kMax = duration_cast<seconds>(logbuf::Timestamp::duration::max()).count() - 1;
    constexpr auto kMin = duration_cast<seconds>(logbuf::Timestamp::duration::min()).count() + 1;
    if (t.seconds > kMax) return logbuf::Timestamp::max();
    if (t.seconds < kMin) return logbuf::Timestamp::min();
    return logbuf::Timestamp(seconds(t.seconds) + std::chrono::nanoseconds(t.nanos));
}

}  // namespace

Arm handle(SM::PowerAction m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "executing power action", {"action", logging::display(std::string(wire::wire_string(m.action)))});
    auto job = runtime::spawn_blocking([action = m.action] { return platform::macos::perform_power_action(action); });
    Status done = co_await std::move(job);
    AgentMessage reply{AgentMessage::PowerActionResult{ctx.config.device_id, m.action, done.ok(),
                                                       done.ok() ? std::string("ok") : done.error().chain_text(),
                                                       Envelope{}}};
    bounded_queue::SendResult<AgentMessage> queued = co_await ctx.outbound.send(std::move(reply));
    (void)queued;  // a closed queue: the session is ending and the reply goes nowhere
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Arm handle(SM::WakeOnLan m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "received WakeOnLan command; sending magic packet", {"target_device_id", m.target_device_id},
              {"mac", m.mac});
    auto job = runtime::spawn_blocking([&m] { return send_wake_on_lan(m.target_device_id, m.mac); });
    Status sent = co_await std::move(job);
    std::string message = wake_on_lan_message(m.target_device_id, m.mac, sent);
    TARQ_INFO(kTarget, "WakeOnLan result", {"target_device_id", m.target_device_id}, {"mac", m.mac},
              {"success", sent.ok()}, {"message", message});
    AgentMessage reply{AgentMessage::WakeOnLanResult{ctx.config.device_id, m.target_device_id, m.mac, sent.ok(),
                                                     std::move(message), Envelope{}}};
    bounded_queue::SendResult<AgentMessage> queued = co_await ctx.outbound.send(std::move(reply));
    (void)queued;  // a closed queue: the session is ending and the reply goes nowhere
}
#pragma GCC diagnostic pop

Arm handle(SM::RemoteDesktopLogsRequest m, SessionContext& ctx) {
    std::optional<logbuf::Timestamp> since;
    if (m.since) since = ring_time(*m.since);
    AgentMessage reply{AgentMessage::RemoteDesktopLogsResponse{ctx.config.device_id, m.request_id,
                                                               logbuf::log_ring_snapshot(since), Envelope{}}};
    bounded_queue::SendResult<AgentMessage> queued = co_await ctx.outbound.send(std::move(reply));
    (void)queued;  // a closed queue: the session is ending and the reply goes nowhere
}

}  // namespace tarq::run
