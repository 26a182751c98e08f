// The task that shows a notification banner or a restart prompt to the console user and reports the outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/bounded_queue.hpp"
#include "common/owed_answer.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"

namespace tarq::run {

using OutboundSender = bounded_queue::Sender<AgentMessage>;

inline constexpr std::string_view kNotificationShown = "Notification displayed to the interactive user";
inline constexpr std::string_view kUserSelectedLater = "User selected Later";
inline constexpr std::string_view kUserSelectedRestart = "User selected Restart now";
inline constexpr std::string_view kNotificationTaskFailed = "notification task failed: ";
inline constexpr std::string_view kDefaultNotificationTitle = "Tarq notification";
// A prompt waits for its answer without a time limit, so only this many may wait at once; more are refused.
inline constexpr size_t kMaxOpenRebootPrompts = 4;
inline constexpr std::string_view kTooManyRebootPrompts = "too many reboot prompts are already waiting for an answer";
// Of a prompt's standard output only this much is kept; the answer is a button name.
inline constexpr size_t kMaxPromptAnswerBytes = 4096;

struct NotificationRequest {
    std::string device_id;
    std::string command_id;
    std::string title;
    std::string message;
    bool is_prompt = false;  // "user.reboot_prompt"
    OutboundSender outbound;
    // The order's one answer (common/owed_answer); none: no one keeps count.
    owed::SharedAnswer answer = nullptr;
};

// Shows the banner (on the blocking pool) or the prompt (a child awaited without holding a thread), sends
// `user_notification_result`, and after an accepted prompt restarts the machine and sends `power_action_result`.
boost::asio::awaitable<void> notify_user_task(NotificationRequest request);

// Asks the console user whether to restart now; true when the answer is restart.
boost::asio::awaitable<Result<bool>> await_reboot_prompt(std::string title, std::string message);

}  // namespace tarq::run
