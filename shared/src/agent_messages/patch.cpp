#include "tarq/agent_messages/patch.hpp"

namespace tarq::agent_messages::patch_reports {

namespace {
PatchInstallProgress progress(const Job& job, PatchInstallStep step, StepStatus status, uint8_t percent,
                              std::string message) {
    PatchInstallProgress m;
    m.device_id = job.device_id;
    m.attempt_id = job.attempt_id;
    m.patch_id = job.patch_id;
    m.step = step;
    m.status = status;
    m.message = std::move(message);
    m.progress_percent = percent;
    return m;
}
}  // namespace

PatchInstallProgress queued(const Job& job, std::string_view title) {
    return progress(job, PatchInstallStep::Accepted, StepStatus::Succeeded, 5,
                    "Queued for install: " + std::string(title));
}

PatchInstallProgress batch_started(const Job& job, size_t batch_size) {
    return progress(job, PatchInstallStep::Installing, StepStatus::Running, 40,
                    "Installing as part of a batch of " + std::to_string(batch_size));
}

PatchInstallProgress reboot_pending(const Job& job, bool install_succeeded, std::string_view installer_message) {
    return progress(job, PatchInstallStep::RebootPending, StepStatus::Succeeded, 95,
                    std::string(install_succeeded ? reboot_required_message : installer_message));
}

PatchInstallProgress uninstall_accepted(const Job& job, std::string_view title) {
    return progress(job, PatchInstallStep::Accepted, StepStatus::Succeeded, 5,
                    "Uninstall request accepted for " + std::string(title));
}

PatchInstallProgress uninstall_started(const Job& job) {
    return progress(job, PatchInstallStep::Installing, StepStatus::Running, 40, std::string(removing_message));
}

PatchInstallResult result(const Job& job, bool success, std::string_view outcome, std::string message,
                          bool reboot_required) {
    PatchInstallResult m;
    m.device_id = job.device_id;
    m.attempt_id = job.attempt_id;
    m.patch_id = job.patch_id;
    m.success = success;
    m.outcome = std::string(outcome);
    m.message = std::move(message);
    m.reboot_required = reboot_required;
    return m;
}

std::string install_timed_out_message() {
    return "Patch install timed out after " + std::to_string(time_limit_secs) + "s";
}

std::string uninstall_timed_out_message() {
    return "Patch uninstall timed out after " + std::to_string(time_limit_secs) + "s";
}

}  // namespace tarq::agent_messages::patch_reports
