// The console-session launch rule: how the daemon runs a program as the console user, inside that user's session.
// The helpers, the user prompt and the terminal's user switch all start their children through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.hpp"
#include "platform/macos.hpp"

namespace tarq::platform::macos {

inline constexpr std::string_view kLauncherProgram = "/bin/launchctl";
inline constexpr std::string_view kUserSwitchProgram = "/usr/bin/sudo";

// "/bin/launchctl" asuser UID "/usr/bin/sudo" -u USER program args...
child_process::Command console_session_command(const ConsoleUser& user, std::string program,
                                               std::vector<std::string> args);

}  // namespace tarq::platform::macos
