// The ad-hoc support mode's watcher: one per server session of an ad-hoc agent, following that session's flag.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/bounded_queue.hpp"
#include "common/clock.hpp"
#include "tarq/agent_message.hpp"

namespace tarq::run {

inline constexpr auto kAdHocPollInterval = std::chrono::seconds(2);

// Polls the session's ad-hoc flag every 2 s and ends once it is cleared (upgrade_to_persistent) or its session is
// gone. It holds neither the flag nor the session's outbound queue while it waits, so a session's end is never held
// up by its watcher. Nothing on this platform ends a support session locally, so it never uninstalls.
boost::asio::awaitable<void> ad_hoc_watcher(std::shared_ptr<std::atomic<bool>> flag,
                                            bounded_queue::Sender<AgentMessage> outbound, std::string device_id,
                                            std::filesystem::path config_path);

// The same on a given clock (tests), which the watcher holds: nobody awaits it.
boost::asio::awaitable<void> ad_hoc_watcher(std::shared_ptr<std::atomic<bool>> flag,
                                            bounded_queue::Sender<AgentMessage> outbound, std::string device_id,
                                            std::filesystem::path config_path, std::shared_ptr<clock::Clock> clock);

}  // namespace tarq::run
