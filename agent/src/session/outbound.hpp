// The single writer of a session's socket: every agent message after the greeting passes through here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "session/context.hpp"
#include "net/ws_client.hpp"

namespace tarq::run {

// What of a session the server may not have: the kept results (session/result_store) written to the link whose
// bytes the server's TCP has not all acknowledged, and whatever the outbound queue never delivered. Each result the
// server's TCP acknowledges goes to `delivered` (the result store's `sent`). Once the link is over, `settle` hands
// the rest to `keep` (the result store): the unacknowledged first, in the order they were written, then what never
// left in the order it came; from then on whatever comes goes straight there. Any thread.
class Undelivered {
public:
    explicit Undelivered(std::function<void(AgentMessage)> keep,
                         std::function<void(const AgentMessage&)> delivered = nullptr)
        : keep_(std::move(keep)), delivered_(std::move(delivered)) {}
    ~Undelivered();  // settles whatever was not settled, as not delivered
    Undelivered(const Undelivered&) = delete;
    Undelivered& operator=(const Undelivered&) = delete;

    // A kept result written as the link's message `ticket` (see ws::Connection::queue_tracked_text).
    void written(uint64_t ticket, AgentMessage message);
    // The server has every message up to `ticket`: those results are delivered, and forgotten.
    void delivered(uint64_t ticket);
    // A message that never left: refused, given back, or still queued when the queue went.
    void never_left(AgentMessage message);
    // The link is over, and `ticket` the last message it delivered.
    void settle(uint64_t ticket);

private:
    const std::function<void(AgentMessage)> keep_;
    const std::function<void(const AgentMessage&)> delivered_;
    mutable std::mutex mutex_;
    std::deque<std::pair<uint64_t, AgentMessage>> written_;
    std::deque<AgentMessage> never_left_;
    bool settled_ = false;
};

// A session's outbound queue: bounded in bytes per lane and per flow, interactive before bulk, the flows of each
// lane sharing it by bytes (common/flow_schedule, net/outbound_flows). `undelivered` gets what the queue never
// delivers (see common/bounded_queue).
std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(
    std::function<void(AgentMessage)> undelivered = nullptr);

// Writes each message the queue gives until the queue is closed and drained or a write fails; the write's error
// then. A kept result goes as a tracked message and stays with `undelivered` until the server's TCP has
// acknowledged it; a message that could not be framed goes back to the queue's `undelivered`. A
// `remote_desktop_closed` drops its session's helper entry before it is written, when that entry's helper is the one
// whose close it is.
boost::asio::awaitable<Status> outbound_pump(OutboundReceiver receiver, std::shared_ptr<ws::Connection> socket,
                                             std::shared_ptr<HelperRegistry> helpers,
                                             std::shared_ptr<Undelivered> undelivered);

}  // namespace tarq::run
