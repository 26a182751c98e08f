// The console-session remote helper's process: one remote desktop or remote files session, relayed to the daemon
// that launched it. Everything under helpers/in_helper/ runs in a helper's own process (this one, or the desktop
// helper's), never in the daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "tarq/error.hpp"

namespace tarq::in_helper {

// The longest token line read from standard input, and how long the helper waits for it.
inline constexpr size_t kMaxTokenLine = 256;
inline constexpr std::chrono::seconds kTokenReadDeadline{15};

// The `remote-helper` role, on the runtime: connect back to `connect`, authenticate with `token` (read from standard
// input when it is `helper_process::kTokenFromStdin`), serve the session.
boost::asio::awaitable<Status> run_remote_helper(std::string connect, std::string device_id, std::string token);

}  // namespace tarq::in_helper
