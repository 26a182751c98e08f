// The desktop helper's own process (the `macos-desktop-helper` role), which runs as the console user and reports
// that user's privacy grants and displays to the daemon: a unix-socket server answering one HelperRequest line with
// one HelperResponse line, one connection at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/desktop_permissions.hpp"
#include "tarq/error.hpp"
#include "tarq/helper_protocol.hpp"

namespace tarq::macos_helper {

inline constexpr std::string_view kAppNapReason = "Tarq Agent desktop helper";

// The `macos-desktop-helper` role, on the runtime; succeeds after answering `shutdown`.
boost::asio::awaitable<Status> run_desktop_helper();
boost::asio::awaitable<Status> run_desktop_helper(platform::DesktopPermissions& permissions);

// The answer to one request; failures become `error` responses.
HelperResponse handle_request(const HelperRequest& request, platform::DesktopPermissions& permissions);

}  // namespace tarq::macos_helper
