// The registration of a started remote helper in its connection's registry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/daemon/helper_handle.hpp"
#include "helpers/daemon/helper_registry.hpp"
#include "logging/logging.hpp"

namespace tarq::remote_helper {

// The daemon's own log target, under which the start and registration of a helper are told.
using logging::kRunTarget;

// Lets a handle go on the blocking pool: the last share of a helper's process kills and reaps it.
boost::asio::awaitable<void> drop_handle(HelperHandle handle);

}  // namespace tarq::remote_helper

namespace tarq::run {

// Ends a started helper's waiting period in the registry (HelperRegistry::finish_start), then does what its outcome
// asks: forwards a close that arrived meanwhile (and lets the helper go), or ends a helper that a newer request
// overtook or whose session ended before it was entered; neither reports anything more.
boost::asio::awaitable<void> register_started_helper(remote_helper::HelperHandle handle, std::string session_id,
                                                     std::shared_ptr<HelperRegistry> helpers, uint64_t start_id);

}  // namespace tarq::run
