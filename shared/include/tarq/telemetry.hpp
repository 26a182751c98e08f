// The periodic health sample: the member "snapshot" of a telemetry message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/hardware.hpp"
#include "tarq/value_sets.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq {

struct Telemetry {
    OsFamily os = OsFamily::Macos;
    std::string os_version;
    std::string agent_version;
    std::string hostname;
    uint64_t uptime_secs = 0;
    uint32_t cpu_cores = 0;
    float cpu_pct = 0;
    uint64_t mem_total_bytes = 0;
    uint64_t mem_used_bytes = 0;
    uint64_t disk_total_bytes = 0;  // the largest disk; 0 when there is none
    uint64_t disk_used_bytes = 0;
    float mem_pct = 0;   // 0 when the total is 0
    float disk_pct = 0;  // 0 when the total is 0
    uint32_t net_iface_count = 0;            // the length of `network_interfaces`
    std::optional<std::string> primary_mac;  // of the first interface that has one
    std::vector<NicInfo> network_interfaces;
    wire::Timestamp captured_at;

    static constexpr std::string_view wire_name = "Telemetry";
    static constexpr auto wire_fields() {
        using T = Telemetry;
        return std::tuple{wire::req("os", &T::os),
                          wire::req("os_version", &T::os_version),
                          wire::req("agent_version", &T::agent_version),
                          wire::req("hostname", &T::hostname),
                          wire::req("uptime_secs", &T::uptime_secs),
                          wire::req("cpu_cores", &T::cpu_cores),
                          wire::req("cpu_pct", &T::cpu_pct),
                          wire::req("mem_total_bytes", &T::mem_total_bytes),
                          wire::req("mem_used_bytes", &T::mem_used_bytes),
                          wire::req("disk_total_bytes", &T::disk_total_bytes),
                          wire::req("disk_used_bytes", &T::disk_used_bytes),
                          wire::req("mem_pct", &T::mem_pct),
                          wire::req("disk_pct", &T::disk_pct),
                          wire::req("net_iface_count", &T::net_iface_count),
                          wire::opt("primary_mac", &T::primary_mac, wire::Absent::null),
                          wire::def("network_interfaces", &T::network_interfaces),
                          wire::req("captured_at", &T::captured_at)};
    }
    friend bool operator==(const Telemetry&, const Telemetry&) = default;

    static Result<Telemetry> deserialize(wire::Value& v);
    // Appends the record as one JSON object; the message writer puts it under "snapshot".
    void serialize(std::string& out) const;
};

}  // namespace tarq
