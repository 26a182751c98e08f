#include "maintenance/patch_install.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <signal.h>

#include "common/text.hpp"
#include "tarq/utf8.hpp"
#include "common/runtime.hpp"

namespace tarq::patch_install {
namespace {

namespace reports = agent_messages::patch_reports;

constexpr std::array<std::string_view, 4> kNotInstalledPhrases = {"no available formula", "is not installed",
                                                                  "no such keg", "no installed keg"};

std::string trimmed(const std::string& bytes) { return std::string(text::trim(utf8::decode_lossy(bytes))); }

// The exit status as shown to people: "exit status: 1", "signal: 9 (SIGKILL)", or why the runner stopped it.
std::string status_text(const child_process::Output& out) { return child_process::describe_exit(out); }

PatchOutcome succeeded(std::string message) {
    return {.message = std::move(message), .outcome = std::string(reports::outcome_succeeded), .success = true};
}
PatchOutcome failed(std::string message) {
    return {.message = std::move(message), .outcome = std::string(reports::outcome_failed), .success = false};
}

// One row group of the outcome table: launch failure prefix, success default, failure default ("{}" = status).
struct Texts {
    std::string_view launch_failed;
    std::string_view succeeded;
    std::string_view failed_prefix;
};

PatchOutcome tool_outcome(const ToolRun& run, const Texts& texts) {
    if (!run.ok()) return failed(std::string(texts.launch_failed) + run.error().chain_text());
    if (run->success()) {
        auto out = trimmed(run->stdout_text);
        return succeeded(out.empty() ? std::string(texts.succeeded) : std::move(out));
    }
    auto err = trimmed(run->stderr_text);
    return failed(err.empty() ? std::string(texts.failed_prefix) + status_text(*run) : std::move(err));
}

// Runs one tool in a process group of its own; none when the deadline passes first, after its group is ended.
boost::asio::awaitable<std::optional<ToolRun>> run_tool(child_process::Command command, Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return std::nullopt;
    command.new_process_group = true;
    command.timeout = left;
    auto running = runtime::spawn_blocking([command] { return child_process::run(command); });
    ToolRun run = co_await std::move(running);
    if (run.ok() && run->timed_out) co_return std::nullopt;
    co_return std::optional<ToolRun>(std::move(run));
}

bool option_like(std::string_view argument) { return argument.starts_with('-'); }

}  // namespace

AsyncSemaphore& patch_lock() {
    static AsyncSemaphore lock{1};
    return lock;
}

std::optional<std::string> homebrew_package_name(std::string_view patch_id) {
    if (!patch_id.starts_with(kHomebrewPrefix)) return std::nullopt;
    auto key = patch_id.substr(kHomebrewPrefix.size());
    if (key.size() >= 9 && key.starts_with(kHomebrewKeyPrefix)) key.remove_prefix(kHomebrewKeyPrefix.size());
    return std::string(key);
}

PatchOutcome system_update_outcome(const ToolRun& run) {
    return tool_outcome(run, {"Failed to launch softwareupdate: ", "macOS update installed successfully",
                              "softwareupdate exited with status "});
}

PatchOutcome brew_upgrade_outcome(const ToolRun& run) {
    return tool_outcome(run, {"Failed to launch brew: ", "Homebrew formula updated successfully",
                              "brew exited with status "});
}

PatchOutcome brew_install_outcome(const ToolRun& run) {
    return tool_outcome(run, {"Failed to launch brew install: ", "Homebrew formula installed successfully",
                              "brew install exited with status "});
}

PatchOutcome package_uninstall_outcome(const ToolRun& run, std::string_view label) {
    const std::string name(label);
    if (!run.ok()) return failed("Failed to launch " + name + ": " + run.error().chain_text());
    auto out = trimmed(run->stdout_text);
    if (run->success()) return succeeded(out.empty() ? name + " package uninstalled successfully" : std::move(out));
    auto err = trimmed(run->stderr_text);
    if (!err.empty()) return failed(std::move(err));
    return failed(name + " uninstall exited with status " + status_text(*run) + ": " + out);
}

PatchOutcome uninstall_unsupported_outcome() {
    return {.message = std::string(reports::rollback_unsupported),
            .outcome = std::string(reports::outcome_unsupported),
            .success = false};
}

bool wants_install_fallback(const child_process::Output& upgrade) {
    std::string said = trimmed(upgrade.stdout_text) + "\n" + trimmed(upgrade.stderr_text);
    std::transform(said.begin(), said.end(), said.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::any_of(kNotInstalledPhrases.begin(), kNotInstalledPhrases.end(),
                       [&](std::string_view phrase) { return said.find(phrase) != std::string::npos; });
}

PatchOutcome option_like_outcome(std::string_view patch_id) {
    return failed("Refusing patch id " + text::quoted(patch_id) +
                  ": the tool would read its argument, which begins with \"-\", as an option");
}

boost::asio::awaitable<std::optional<ToolRun>> run_brew(std::string verb, std::string name, Deadline deadline) {
    child_process::Command command{.program = "brew", .args = {std::move(verb), "--formula", std::move(name)}};
    auto run = run_tool(std::move(command), deadline);
    co_return co_await std::move(run);
}

boost::asio::awaitable<std::optional<PatchOutcome>> install_patch(std::string patch_id, Deadline deadline) {
    auto name = homebrew_package_name(patch_id);
    if (!name) {
        if (option_like(patch_id)) co_return option_like_outcome(patch_id);
        child_process::Command command{.program = "softwareupdate", .args = {"--install", "--restart", patch_id}};
        auto running = run_tool(std::move(command), deadline);
        std::optional<ToolRun> run = co_await std::move(running);
        if (!run) co_return std::nullopt;
        co_return system_update_outcome(*run);
    }
    if (option_like(*name)) co_return option_like_outcome(patch_id);
    auto upgrading = run_brew("upgrade", *name, deadline);
    std::optional<ToolRun> upgrade = co_await std::move(upgrading);
    if (!upgrade) co_return std::nullopt;
    if (!upgrade->ok() || (*upgrade)->success() || !wants_install_fallback(**upgrade))
        co_return brew_upgrade_outcome(*upgrade);
    auto installing = run_brew("install", *name, deadline);
    std::optional<ToolRun> install = co_await std::move(installing);
    if (!install) co_return std::nullopt;
    co_return brew_install_outcome(*install);
}

boost::asio::awaitable<std::optional<PatchOutcome>> uninstall_patch(std::string patch_id, Deadline deadline) {
    auto name = homebrew_package_name(patch_id);
    if (!name) co_return uninstall_unsupported_outcome();
    if (option_like(*name)) co_return option_like_outcome(patch_id);
    auto running = run_brew("uninstall", *name, deadline);
    std::optional<ToolRun> run = co_await std::move(running);
    if (!run) co_return std::nullopt;
    co_return package_uninstall_outcome(*run, kHomebrewLabel);
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> send_progress(OutboundSender& sender, AgentMessage::PatchInstallProgress progress) {
    progress.envelope = Envelope{};
    auto sending = sender.send(AgentMessage{std::move(progress)});
    bounded_queue::SendResult<AgentMessage> sent = co_await std::move(sending);
    (void)sent;
}

boost::asio::awaitable<void> send_result(OutboundSender& sender, AgentMessage::PatchInstallResult result) {
    result.envelope = Envelope{};
    auto sending = sender.send(AgentMessage{std::move(result)});
    bounded_queue::SendResult<AgentMessage> sent = co_await std::move(sending);
    (void)sent;
}
#pragma GCC diagnostic pop

boost::asio::awaitable<void> run_uninstall_request(std::string attempt_id, std::string device_id,
                                                   std::string patch_id, std::string title, OutboundSender sender,
                                                   std::chrono::milliseconds time_limit, owed::SharedAnswer answer) {
    const reports::Job job{std::move(device_id), std::move(attempt_id), patch_id};
    if (answer) {
        auto noting = runtime::spawn_blocking([&answer] { answer->note({}); });
        co_await std::move(noting);
    }
    auto accepted = send_progress(sender, reports::uninstall_accepted(job, title));
    co_await std::move(accepted);
    auto locking = patch_lock().acquire();
    AsyncSemaphore::Permit held = co_await std::move(locking);
    auto started = send_progress(sender, reports::uninstall_started(job));
    co_await std::move(started);
    auto removing = uninstall_patch(patch_id, std::chrono::steady_clock::now() + time_limit);
    std::optional<PatchOutcome> outcome = co_await std::move(removing);
    if (!outcome) outcome = failed(reports::uninstall_timed_out_message());
    if (!owed::claim(answer)) co_return;
    auto reporting = send_result(sender, reports::result(job, outcome->success, outcome->outcome,
                                                         std::move(outcome->message), false));
    co_await std::move(reporting);
}

}  // namespace tarq::patch_install
