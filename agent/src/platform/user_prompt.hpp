// What the console user sees: a notification banner and the two-button restart dialog, both run through AppleScript
// in the console user's session. The texts come from the server, so they are cleaned and quoted before they become
// part of a script.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/child_process.hpp"
#include "tarq/error.hpp"

namespace tarq::platform::macos {

inline constexpr size_t kTitleLimit = 80;
inline constexpr size_t kMessageLimit = 500;
inline constexpr std::string_view kOsascriptProgram = "/usr/bin/osascript";
// A banner is shown at once; an osascript that hangs is killed so that it cannot hold a pool thread for ever.
inline constexpr std::chrono::seconds kNotificationDeadline{30};

inline constexpr std::string_view kNotificationBodyEmpty = "notification body is empty";
inline constexpr std::string_view kNoConsoleUser = "no interactive macOS console user";
inline constexpr std::string_view kLaunchingNotification = "launching osascript in the macOS console session";
inline constexpr std::string_view kLaunchingRebootPrompt = "launching reboot prompt in the macOS console session";

// The first `limit` characters, control characters as spaces, white-space runs as one space, no space at the ends.
std::string sanitize_applescript_text(std::string_view text, size_t limit);
// The text inside an AppleScript string literal: backslashes doubled, then double quotes escaped.
std::string quote_applescript_text(std::string_view text);

// The scripts, from texts already cleaned.
std::string notification_script(std::string_view title, std::string_view message);
std::string reboot_prompt_script(std::string_view title, std::string_view message);

// Cleans the texts, finds the console user and gives the console-session command that runs `script_of` on the
// cleaned title and message. Fails with "notification body is empty" or "no interactive macOS console user" before
// anything is started. Blocking (it runs `stat` and `id`).
Result<child_process::Command> console_script_command(std::string_view title, std::string_view message,
                                                      std::string (*script_of)(std::string_view, std::string_view));

// Shows the banner and waits for osascript to end, at most kNotificationDeadline. Blocking.
Status show_notification(std::string_view title, std::string_view message);

// Whether the dialog's output (osascript's standard output) is the answer "restart".
bool reboot_prompt_answer_is_restart(std::string_view output);

// "osascript exited with {}" for an osascript that did not end with status 0.
Error osascript_exit_error(const child_process::Output& ended);

}  // namespace tarq::platform::macos
