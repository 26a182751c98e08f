// The messages the session reports on its own: the greeting and the periodic reports, from blocking collectors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "standin_agent_message.hpp"

namespace tarq::run {

inline constexpr std::string_view kAgentVersion = "0.1.0";
inline constexpr std::string_view kBuildId = "0.616";

// Each collector blocks (tools, scans) and never fails; the session runs them on the blocking pool.
// Component tests hand in quick ones.
struct Collectors {
    std::function<RemoteDesktopCapabilities()> probe_capabilities;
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
