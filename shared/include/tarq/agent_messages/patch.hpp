// Agent messages of patch jobs: progress steps and results, with the fixed report sequence of a job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarq/agent_messages/common.hpp"
#include "tarq/patching.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::agent_messages {

struct PatchScan {
    std::string device_id;
    PatchScanSnapshot scan;
    Envelope envelope;

    static constexpr std::string_view wire_name = "PatchScan";
    static constexpr auto wire_fields() {
        using K = PatchScan;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("scan", &K::scan),
                          envelope_field(&K::envelope)};
    }
};

struct PatchInstallProgress {
    std::string device_id;
    std::string attempt_id;  // the `id` of the ordering command
    std::string patch_id;
    PatchInstallStep step = PatchInstallStep::Accepted;
    StepStatus status = StepStatus::Pending;
    std::string message;
    std::optional<uint8_t> progress_percent;  // left out when absent
    Envelope envelope;

    static constexpr std::string_view wire_name = "PatchInstallProgress";
    static constexpr auto wire_fields() {
        using K = PatchInstallProgress;
        return std::tuple{wire::req("device_id", &K::device_id),
                          wire::req("attempt_id", &K::attempt_id),
                          wire::req("patch_id", &K::patch_id),
                          closed_value("step", &K::step),
                          closed_value("status", &K::status),
                          wire::req("message", &K::message),
                          wire::opt_def("progress_percent", &K::progress_percent, wire::Absent::omit),
                          envelope_field(&K::envelope)};
    }
};

struct PatchInstallResult {
    std::string device_id;
    std::string attempt_id;
    std::string patch_id;
    bool success = false;
    std::string outcome;  // a free string: "succeeded", "failed" or "unsupported" from this agent
    std::string message;
    bool reboot_required = false;
    Envelope envelope;

    static constexpr std::string_view wire_name = "PatchInstallResult";
    static constexpr auto wire_fields() {
        using K = PatchInstallResult;
        return std::tuple{wire::req("device_id", &K::device_id),    wire::req("attempt_id", &K::attempt_id),
                          wire::req("patch_id", &K::patch_id),      wire::req("success", &K::success),
                          wire::req("outcome", &K::outcome),        wire::req("message", &K::message),
                          wire::def("reboot_required", &K::reboot_required), envelope_field(&K::envelope)};
    }
};

// The reports of one patch job, in the order they are sent.
namespace patch_reports {

inline constexpr std::string_view outcome_succeeded = "succeeded";
inline constexpr std::string_view outcome_failed = "failed";
inline constexpr std::string_view outcome_unsupported = "unsupported";
inline constexpr std::string_view outcome_reboot_pending = "reboot_pending";

inline constexpr uint32_t time_limit_secs = 1800;
inline constexpr std::string_view rollback_unsupported =
    "Native OS update rollback is not supported; only explicitly uninstall-capable third-party applications can be "
    "removed.";
inline constexpr std::string_view reboot_required_message =
    "Install completed; a reboot is required to finish applying it.";
inline constexpr std::string_view removing_message = "Removing the selected application";

// Who the reports are about: the device, the command's id and the patch.
struct Job {
    std::string device_id;
    std::string attempt_id;
    std::string patch_id;
};

// Installation: accepted / succeeded / 5, "Queued for install: {}" with the job's title.
PatchInstallProgress queued(const Job& job, std::string_view title);
// Installation: installing / running / 40, "Installing as part of a batch of {}".
PatchInstallProgress batch_started(const Job& job, size_t batch_size);
// Installation needing a restart: reboot_pending / succeeded / 95, the fixed sentence or the installer's message.
PatchInstallProgress reboot_pending(const Job& job, bool install_succeeded, std::string_view installer_message);
// Removal: accepted / succeeded / 5, "Uninstall request accepted for {}".
PatchInstallProgress uninstall_accepted(const Job& job, std::string_view title);
// Removal: installing / running / 40, "Removing the selected application".
PatchInstallProgress uninstall_started(const Job& job);

PatchInstallResult result(const Job& job, bool success, std::string_view outcome, std::string message,
                          bool reboot_required);
// "Patch install timed out after {}s" / "Patch uninstall timed out after {}s" with the time limit.
std::string install_timed_out_message();
std::string uninstall_timed_out_message();

}  // namespace patch_reports

}  // namespace tarq::agent_messages
