// Agent messages about the device itself: the greeting, heartbeats, telemetry, inventory and OS users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/agent_messages/common.hpp"
#include "tarq/hardware.hpp"
#include "tarq/inventory.hpp"
#include "tarq/os_user.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/telemetry.hpp"

namespace tarq::agent_messages {

// The version texts the greeting and the heartbeat carry.
inline constexpr std::string_view agent_version = "0.1.0";
inline constexpr std::string_view build_id = "0.616";

struct Hello {
    std::string device_token;  // never shown in debug texts
    std::string agent_version;
    std::string build_id;
    std::string device_id;
    RemoteDesktopCapabilities capabilities;  // left out while every member is unset
    Envelope envelope;

    static constexpr std::string_view wire_name = "Hello";
    static constexpr auto wire_fields() {
        using K = Hello;
        return std::tuple{wire::req("device_token", &K::device_token).hidden_in_debug(),
                          wire::req("agent_version", &K::agent_version),
                          wire::def("build_id", &K::build_id),
                          wire::def("device_id", &K::device_id),
                          wire::def_omit("capabilities", &K::capabilities),
                          envelope_field(&K::envelope)};
    }
};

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

struct Telemetry {
    std::string device_id;
    ::tarq::Telemetry snapshot;
    Envelope envelope;

    static constexpr std::string_view wire_name = "Telemetry";
    static constexpr auto wire_fields() {
        using K = Telemetry;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("snapshot", &K::snapshot),
                          envelope_field(&K::envelope)};
    }
};

struct Inventory {
    std::string device_id;
    HardwareSnapshot hardware;
    SoftwareSnapshot software;
    std::optional<ServiceSnapshot> services;               // always filled by the session
    std::optional<ScheduledTaskSnapshot> scheduled_tasks;  // always filled by the session
    Envelope envelope;

    static constexpr std::string_view wire_name = "Inventory";
    static constexpr auto wire_fields() {
        using K = Inventory;
        return std::tuple{wire::req("device_id", &K::device_id),
                          wire::req("hardware", &K::hardware),
                          wire::req("software", &K::software),
                          wire::opt_def("services", &K::services, wire::Absent::null),
                          wire::opt_def("scheduled_tasks", &K::scheduled_tasks, wire::Absent::null),
                          envelope_field(&K::envelope)};
    }
};

struct OsUsers {
    std::string device_id;
    std::vector<OsUser> users;  // in collection order, the console user marked
    Envelope envelope;

    static constexpr std::string_view wire_name = "OsUsers";
    static constexpr auto wire_fields() {
        using K = OsUsers;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("users", &K::users),
                          envelope_field(&K::envelope)};
    }
};

}  // namespace tarq::agent_messages
