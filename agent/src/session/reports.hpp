// The messages the session reports on its own: the greeting and the periodic reports, from blocking collectors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "tarq/agent_message.hpp"

namespace tarq::run {

inline constexpr std::string_view kAgentVersion = agent_messages::agent_version;
inline constexpr std::string_view kBuildId = agent_messages::build_id;

// The capability probe (asynchronous) and the report collectors (blocking: tools, scans; the session runs them on
// the blocking pool). None fails. Component tests hand in quick ones.
struct Collectors {
    std::function<boost::asio::awaitable<RemoteDesktopCapabilities>()> probe_capabilities;
    std::function<AgentMessage(const std::string& device_id)> inventory;
    std::function<AgentMessage(const std::string& device_id)> os_users;
    std::function<AgentMessage(const std::string& device_id)> patch_scan;
    std::function<AgentMessage(const std::string& device_id)> telemetry;
};
const Collectors& default_collectors();

AgentMessage hello_message(const AgentConfig& config, RemoteDesktopCapabilities capabilities);
AgentMessage heartbeat_message(const std::string& device_id);

// Seconds since boot by the system clock; 0 when the clock reads earlier than the boot time.
uint64_t uptime_secs();

// The compact JSON of a message, built in a buffer that starts at 128 bytes.
Result<std::string> write_agent_message(const AgentMessage& message);

}  // namespace tarq::run
