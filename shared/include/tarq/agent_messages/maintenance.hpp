// Agent messages answering orders that change the agent itself: self-update, package install, uninstall.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarq/agent_messages/common.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::agent_messages {

struct UpdateProgress {
    std::string device_id;
    std::optional<std::string> attempt_id;  // left out when the order had none
    std::string build_id;                   // the build being installed
    UpdateStep step = UpdateStep::Accepted;
    StepStatus status = StepStatus::Pending;
    std::string message;
    std::optional<uint8_t> progress_percent;  // left out when absent
    Envelope envelope;

    static constexpr std::string_view wire_name = "UpdateProgress";
    static constexpr auto wire_fields() {
        using K = UpdateProgress;
        return std::tuple{wire::req("device_id", &K::device_id),
                          wire::opt_def("attempt_id", &K::attempt_id, wire::Absent::omit),
                          wire::req("build_id", &K::build_id),
                          closed_value("step", &K::step),
                          closed_value("status", &K::status),
                          wire::req("message", &K::message),
                          wire::opt_def("progress_percent", &K::progress_percent, wire::Absent::omit),
                          envelope_field(&K::envelope)};
    }
};

struct UpdateResult {
    std::string device_id;
    std::string build_id;
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "UpdateResult";
    static constexpr auto wire_fields() {
        using K = UpdateResult;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("build_id", &K::build_id),
                          wire::req("success", &K::success), wire::req("message", &K::message),
                          envelope_field(&K::envelope)};
    }
};

struct InstallPackageResult {
    std::string device_id;
    std::string job_id;
    std::string url;
    std::string sha256;  // as the server sent it
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "InstallPackageResult";
    static constexpr auto wire_fields() {
        using K = InstallPackageResult;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("job_id", &K::job_id),
                          wire::req("url", &K::url),             wire::req("sha256", &K::sha256),
                          wire::req("success", &K::success),     wire::req("message", &K::message),
                          envelope_field(&K::envelope)};
    }

    static constexpr std::string_view launched_message = "package launched successfully";
    // What the package download fails with once the package is verified: there is no installer for this platform.
    static constexpr std::string_view unsupported_platform_error =
        "package deployment is only implemented for the Windows agent today";
};

struct UninstallAck {
    std::string device_id;
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "UninstallAck";
    static constexpr auto wire_fields() {
        using K = UninstallAck;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("success", &K::success),
                          wire::req("message", &K::message), envelope_field(&K::envelope)};
    }

    static constexpr std::string_view started_message = "uninstall cleanup started";
    // Once the acknowledgement is written the process ends with this status.
    static constexpr int exit_status = 0;
};

// Announced by an ad-hoc agent that removes itself; nothing in this agent sends it.
struct AdHocSelfUninstall {
    std::string device_id;
    std::string reason;
    Envelope envelope;

    static constexpr std::string_view wire_name = "AdHocSelfUninstall";
    static constexpr auto wire_fields() {
        using K = AdHocSelfUninstall;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("reason", &K::reason),
                          envelope_field(&K::envelope)};
    }
};

// The reports of one self-update, in the order they are sent.
namespace update_reports {

inline constexpr std::string_view accepted_message = "Agent accepted the update command.";
inline constexpr std::string_view downloading_message = "Downloading and verifying the replacement agent package.";
inline constexpr std::string_view restarting_message = "Replacement staged; restarting the Tarq agent service.";
inline constexpr std::string_view launched_message = "update helper launched; exiting for replacement";
// Once a successful update's result is written the process ends with this status.
inline constexpr int exit_status = 75;

// The order being carried out: the device, the order's attempt id (when it had one) and build id.
struct Order {
    std::string device_id;
    std::optional<std::string> attempt_id;
    std::string build_id;
};

UpdateProgress accepted(const Order& order);      // accepted / succeeded / 5
UpdateProgress downloading(const Order& order);   // downloading / running / 20
UpdateProgress restarting(const Order& order);    // restarting / running / 85
UpdateProgress recovery(const Order& order, std::string error_chain);  // recovery / failed / 100
UpdateResult succeeded(const Order& order);
UpdateResult failed(const Order& order, std::string error_chain);

}  // namespace update_reports

}  // namespace tarq::agent_messages
