// The console-session remote helper: one remote desktop or remote files session, relayed to the daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "tarq/error.hpp"

namespace tarq::remote_helper {

// The `remote-helper` role, on the runtime: connect back to `connect`, authenticate with `token`, serve the session.
boost::asio::awaitable<Status> run_remote_helper(std::string connect, std::string device_id, std::string token);

}  // namespace tarq::remote_helper
