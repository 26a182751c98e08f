// STAND-IN until the agent-message family lands: the few kinds the server session builds, with the inventory, telemetry and patch payloads as generic JSON. Delete on merge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarq/envelope.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/error.hpp"
#include "tarq/value_sets.hpp"
#include "tarq/wire/describe.hpp"
#include "tarq/wire/family.hpp"

namespace tarq {

struct AgentMessage {
    struct Hello {
        std::string device_token, agent_version, build_id, device_id;
        RemoteDesktopCapabilities capabilities;
        Envelope envelope;
        static constexpr std::string_view wire_name = "Hello";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("device_token", &Hello::device_token),
                              wire::req("agent_version", &Hello::agent_version),
                              wire::req("build_id", &Hello::build_id), wire::req("device_id", &Hello::device_id),
                              wire::req("capabilities", &Hello::capabilities),
                              wire::req("envelope", &Hello::envelope)};
        }
    };
    struct Heartbeat {
        std::string device_id, build_id;
        uint64_t uptime_secs = 0;
        Envelope envelope;
        static constexpr std::string_view wire_name = "Heartbeat";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("device_id", &Heartbeat::device_id),
                              wire::req("build_id", &Heartbeat::build_id),
                              wire::req("uptime_secs", &Heartbeat::uptime_secs),
                              wire::req("envelope", &Heartbeat::envelope)};
        }
    };
    struct Telemetry {
        std::string device_id;
        wire::Value snapshot;
        Envelope envelope;
        static constexpr std::string_view wire_name = "Telemetry";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("device_id", &Telemetry::device_id),
                              wire::req("snapshot", &Telemetry::snapshot),
                              wire::req("envelope", &Telemetry::envelope)};
        }
    };
    struct Inventory {
        std::string device_id;
        wire::Value hardware, software;
        std::optional<wire::Value> services, scheduled_tasks;
        Envelope envelope;
        static constexpr std::string_view wire_name = "Inventory";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("device_id", &Inventory::device_id),
                              wire::req("hardware", &Inventory::hardware),
                              wire::req("software", &Inventory::software),
                              wire::opt("services", &Inventory::services, wire::Absent::null),
                              wire::opt("scheduled_tasks", &Inventory::scheduled_tasks, wire::Absent::null),
                              wire::req("envelope", &Inventory::envelope)};
        }
    };
    struct OsUsers {
        std::string device_id;
        wire::Value users;
        Envelope envelope;
        static constexpr std::string_view wire_name = "OsUsers";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("device_id", &OsUsers::device_id), wire::req("users", &OsUsers::users),
                              wire::req("envelope", &OsUsers::envelope)};
        }
    };
    struct PatchScan {
        std::string device_id;
        wire::Value scan;
        Envelope envelope;
        static constexpr std::string_view wire_name = "PatchScan";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("device_id", &PatchScan::device_id), wire::req("scan", &PatchScan::scan),
                              wire::req("envelope", &PatchScan::envelope)};
        }
    };
    struct RemoteDesktopClosed {
        std::string device_id, session_id;
        CloseReason reason = CloseReason::AgentClosed;
        std::optional<std::string> detail;
        Envelope envelope;
        static constexpr std::string_view wire_name = "RemoteDesktopClosed";
        static constexpr auto wire_fields() {
            using K = RemoteDesktopClosed;
            return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                              wire::req("reason", &K::reason),
                              wire::opt("detail", &K::detail, wire::Absent::null), wire::req("envelope", &K::envelope)};
        }
    };
    struct CapabilitiesUpdate {
        std::string device_id;
        RemoteDesktopCapabilities capabilities;
        Envelope envelope;
        static constexpr std::string_view wire_name = "CapabilitiesUpdate";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("device_id", &CapabilitiesUpdate::device_id),
                              wire::req("capabilities", &CapabilitiesUpdate::capabilities),
                              wire::req("envelope", &CapabilitiesUpdate::envelope)};
        }
    };

    using Kinds = std::variant<Hello, Heartbeat, Telemetry, Inventory, OsUsers, PatchScan, RemoteDesktopClosed,
                               CapabilitiesUpdate>;
    static constexpr std::string_view family_name = "AgentMessage";
    static constexpr std::string_view tag_key = "type";
    Kinds kind;

    Status serialize(std::string& out) const {
        wire::write_message(out, *this);
        return {};
    }
    template <class K>
    const K* get() const { return std::get_if<K>(&kind); }
};

}  // namespace tarq
