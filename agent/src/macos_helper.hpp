// The per-user desktop helper that reports the console user's privacy grants to the daemon.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tarq/error.hpp"

namespace tarq::macos_helper {

// The `macos-desktop-helper` role, on the runtime.
boost::asio::awaitable<Status> run_desktop_helper();

}  // namespace tarq::macos_helper
