// The console-session launch rule: how the daemon runs a program as the console user, inside that user's session.
// The desktop helper, the remote helpers and the user prompts all start through it.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.hpp"
#include "platform/macos.hpp"

namespace tarq::platform::macos {

inline constexpr std::string_view kLauncherProgram = "/bin/launchctl";
inline constexpr std::string_view kUserSwitchProgram = "/usr/bin/sudo";

// What a console-session process gets of the daemon's environment: these variables, every variable whose name
// begins with one of the prefixes, and nothing else. The daemon's environment is root's and may hold secrets that
// every process of the console user could read; the helpers need the search path, the locale and the agent's own
// settings (TARQ_..., on a Mac none; here the stand-ins' seams), and the sanitizer builds their runtime's options.
inline constexpr std::array<std::string_view, 8> kConsoleSessionVariables = {
    "PATH", "HOME", "LANG", "TZ", "NO_COLOR", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};
inline constexpr std::array<std::string_view, 2> kConsoleSessionPrefixes = {"LC_", "TARQ_"};

// The environment a console-session process starts with, taken from `environment` (NAME=value entries, as
// `environ`) by the rule above.
std::map<std::string, std::string> console_session_environment(char** environment);

// "/bin/launchctl" asuser UID "/usr/bin/sudo" -u USER program args..., with the console-session environment alone.
child_process::Command console_session_command(const ConsoleUser& user, std::string program,
                                               std::vector<std::string> args);

}  // namespace tarq::platform::macos
