// Agent messages about the device itself: the greeting, heartbeats, telemetry, inventory and OS users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarq/agent_messages/common.hpp"

namespace tarq::agent_messages {

// The version texts the greeting and the heartbeat carry.
inline constexpr std::string_view agent_version = "0.1.0";
inline constexpr std::string_view build_id = "0.616";

struct Heartbeat {
    std::string device_id;
    std::string build_id;
    uint64_t uptime_secs = 0;  // whole seconds since the machine booted
    Envelope envelope;

    static constexpr std::string_view wire_name = "Heartbeat";
    static constexpr auto wire_fields() {
        using K = Heartbeat;
        return std::tuple{wire::req("device_id", &K::device_id), wire::def("build_id", &K::build_id),
                          wire::def("uptime_secs", &K::uptime_secs), envelope_field(&K::envelope)};
    }
};

}  // namespace tarq::agent_messages
