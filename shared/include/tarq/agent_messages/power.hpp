// Agent messages that close short orders: power actions, user notifications and reboot prompts, wake-on-LAN.
#pragma once

#include <string>
#include <string_view>

#include "tarq/agent_messages/common.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::agent_messages {

struct PowerActionResult {
    std::string device_id;
    PowerActionKind action = PowerActionKind::Lock;
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "PowerActionResult";
    static constexpr auto wire_fields() {
        using K = PowerActionResult;
        return std::tuple{wire::req("device_id", &K::device_id), closed_value("action", &K::action),
                          wire::req("success", &K::success), wire::req("message", &K::message),
                          envelope_field(&K::envelope)};
    }

    static constexpr std::string_view ok_message = "ok";
    static constexpr std::string_view patch_restart_message = "Restarting to continue patch installation";
    // The two actions that always fail on this platform.
    static constexpr std::string_view sas_unsupported = "Ctrl+Alt+Del has no macOS equivalent";
    static constexpr std::string_view restart_service_unsupported =
        "service self-restart is not yet implemented on macOS";
};

struct UserNotificationResult {
    std::string device_id;
    std::string command_id;
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "UserNotificationResult";
    static constexpr auto wire_fields() {
        using K = UserNotificationResult;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("command_id", &K::command_id),
                          wire::req("success", &K::success), wire::req("message", &K::message),
                          envelope_field(&K::envelope)};
    }

    static constexpr std::string_view displayed_message = "Notification displayed to the interactive user";
    static constexpr std::string_view restart_now_message = "User selected Restart now";
    static constexpr std::string_view later_message = "User selected Later";
    // "notification task failed: {}" with the task's failure text.
    static std::string task_failed_message(std::string_view failure);
};

struct WakeOnLanResult {
    std::string device_id;
    std::string target_device_id;
    std::string mac;  // exactly as the order wrote it
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "WakeOnLanResult";
    static constexpr auto wire_fields() {
        using K = WakeOnLanResult;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("target_device_id", &K::target_device_id),
                          wire::req("mac", &K::mac),             wire::req("success", &K::success),
                          wire::req("message", &K::message),     envelope_field(&K::envelope)};
    }

    // "Magic packet sent to {} (MAC {})" on success, "WoL failed for {} (MAC {}): {}" with the reason otherwise.
    static WakeOnLanResult sent(std::string device_id, std::string target_device_id, std::string mac);
    static WakeOnLanResult failed(std::string device_id, std::string target_device_id, std::string mac,
                                  std::string_view reason);
};

}  // namespace tarq::agent_messages
