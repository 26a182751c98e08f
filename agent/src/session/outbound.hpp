// The single writer of a session's socket: every agent message after the greeting passes through here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "session/context.hpp"
#include "net/ws_client.hpp"

namespace tarq::run {

// Writes each queued message as one text frame, in queue order (superseding reports ahead), until the queue is
// closed and drained or a write fails; the write's error then. A `remote_desktop_closed` drops its session's helper
// entry before it is written, when that entry's helper is the one whose close it is.
boost::asio::awaitable<Status> outbound_pump(OutboundReceiver receiver, std::shared_ptr<ws::Connection> socket,
                                           std::shared_ptr<HelperTable> helpers);

}  // namespace tarq::run
