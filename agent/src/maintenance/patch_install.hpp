// Patch install and uninstall: a system update through `softwareupdate`, a Homebrew package through `brew`, and
// the "patch.uninstall" request task. One patch operation runs at a time in the whole process (`patch_lock`).
//
// Every tool is run with a deadline: when it passes, the tool's whole process group is ended and reaped before the
// call returns, so the next patch operation never runs beside a left-over one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/async_semaphore.hpp"
#include "common/bounded_queue.hpp"
#include "common/owed_answer.hpp"
#include "common/child_process.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::patch_install {

using OutboundSender = bounded_queue::Sender<AgentMessage>;
using Deadline = std::chrono::steady_clock::time_point;

// The time limit of one install (the queue worker) and of one uninstall request.
inline constexpr std::chrono::seconds kPatchTimeLimit{agent_messages::patch_reports::time_limit_secs};

// The result of one patch operation.
struct PatchOutcome {
    std::string message;
    std::string outcome;  // "succeeded", "failed", "unsupported" or "reboot_pending"
    bool success = false;
    bool reboot_required = false;
    friend bool operator==(const PatchOutcome&, const PatchOutcome&) = default;
};

// The process-wide lock that lets one patch operation run at a time. Guards no data.
AsyncSemaphore& patch_lock();

// How one tool run ended: its exit and captured output, or the error that kept it from starting.
using ToolRun = Result<child_process::Output>;

inline constexpr std::string_view kHomebrewPrefix = "3pp:";
inline constexpr std::string_view kHomebrewKeyPrefix = "homebrew.";
inline constexpr std::string_view kHomebrewLabel = "Homebrew";

// The Homebrew package name of a "3pp:" patch id, or none for a system update label.
std::optional<std::string> homebrew_package_name(std::string_view patch_id);

// The outcomes of the tables, from a finished tool run.
PatchOutcome system_update_outcome(const ToolRun& run);
PatchOutcome brew_upgrade_outcome(const ToolRun& run);
PatchOutcome brew_install_outcome(const ToolRun& run);
PatchOutcome package_uninstall_outcome(const ToolRun& run, std::string_view label);
PatchOutcome uninstall_unsupported_outcome();
// True when a failed `brew upgrade` says the package is not installed, so `brew install` is tried instead.
bool wants_install_fallback(const child_process::Output& upgrade);
// The failure for an id whose argument to the tool would begin with "-" and so be read as an option.
PatchOutcome option_like_outcome(std::string_view patch_id);

// Runs `brew` with the verb, "--formula" and the name; none when the deadline passed first (the tool is ended).
boost::asio::awaitable<std::optional<ToolRun>> run_brew(std::string verb, std::string name, Deadline deadline);

// Installs one patch; none when the deadline passed first. The caller holds the patch lock.
boost::asio::awaitable<std::optional<PatchOutcome>> install_patch(std::string patch_id, Deadline deadline);
// Removes one Homebrew package (system updates: "unsupported"); none when the deadline passed first. The caller
// holds the patch lock.
boost::asio::awaitable<std::optional<PatchOutcome>> uninstall_patch(std::string patch_id, Deadline deadline);

// Sends patch_install_progress, waiting for room; a closed queue drops it silently.
boost::asio::awaitable<void> send_progress(OutboundSender& sender, AgentMessage::PatchInstallProgress progress);
// Sends patch_install_result the same way.
boost::asio::awaitable<void> send_result(OutboundSender& sender, AgentMessage::PatchInstallResult result);

// The task for one "patch.uninstall": progress at 5 %, the patch lock, progress at 40 %, the uninstall under the
// time limit, the result (unless a stop of the daemon answered `answer` first, common/owed_answer). `time_limit` is
// the 1800 s limit outside tests.
boost::asio::awaitable<void> run_uninstall_request(std::string attempt_id, std::string device_id,
                                                   std::string patch_id, std::string title, OutboundSender sender,
                                                   std::chrono::milliseconds time_limit = kPatchTimeLimit,
                                                   owed::SharedAnswer answer = nullptr);

}  // namespace tarq::patch_install
