// The single writer of a session's socket: every agent message after the greeting passes through here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "session/context.hpp"
#include "net/ws_client.hpp"

namespace tarq::run {

// A session's outbound queue: bounded in bytes per lane and per flow, interactive before bulk, the flows of each
// lane in turn (net/outbound_flows). `undelivered` gets what the queue never delivers (see common/bounded_queue).
std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(
    std::function<void(AgentMessage)> undelivered = nullptr);

// Writes each message the queue gives as one text frame, until the queue is closed and drained or a write fails;
// the write's error then. A kept result (session/result_store) that did not leave, as the write failed before any
// of its batch reached the system, goes back to the queue's `undelivered`; one that left is told to `sent`. A
// `remote_desktop_closed` drops its session's helper entry before it is written, when that entry's helper is the one
// whose close it is.
boost::asio::awaitable<Status> outbound_pump(OutboundReceiver receiver, std::shared_ptr<ws::Connection> socket,
                                             std::shared_ptr<HelperRegistry> helpers,
                                             std::function<void(const AgentMessage&)> sent = nullptr);

}  // namespace tarq::run
