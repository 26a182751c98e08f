// The settings the agent takes from its environment, read once at start into one value. Every part of the agent
// asks this value, never the environment itself: the environment is the process's, and a variable changed while
// another thread reads it is a data race. main installs the value before any thread starts; a test installs one it
// built for its own case.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarq::settings {

// Every variable the agent reads, the README's test seams among them. A name missing here is never read.
inline constexpr auto kNames = std::to_array<std::string_view>({
    "TARQ_ROOT",
    "TARQ_TOOL_DIR",
    "TARQ_LOG",
    "TARQ_HELPER_TOKEN",
    "TARQ_TERMINAL_CWD",
    "TARQ_WOL_TARGET",
    "TARQ_STANDIN_DISPLAY_SIZE",
    "TARQ_STANDIN_ACCESSIBILITY",
    "TARQ_STANDIN_SCREEN_RECORDING",
    "TARQ_WEBRTC_STUN_HOST",
    "TARQ_WEBRTC_ICE_ADDRESSES",
    "TARQ_WEBRTC_DROP_PROMISE",
    "TARQ_CAPABILITY_PROBE_INTERVAL_MS",
    "TARQ_DESKTOP_HELPER_START_DEADLINE_MS",
    "TARQ_SERVER_IDLE_TIMEOUT_MS",
    "TARQ_SERVER_WRITE_STALL_MS",
    "TARQ_SERVER_MESSAGE_DEADLINE_MS",
    "TARQ_STABLE_SESSION_MS",
    "TARQ_KEPT_RESULT_AGE_MS",
    "HOME",
    "SHELL",
    "USER",
    "TMPDIR",
    "TERMINFO",
    "TERMINFO_DIRS",
    "NO_COLOR",
});

class Settings {
public:
    // None set.
    Settings() = default;
    // The variables of kNames that the process's environment holds now.
    static Settings from_environment();

    // The value of `name` (one of kNames), or nullptr when unset, as getenv answers. Valid while this value lives;
    // an installed value lives until the process ends.
    const char* get(std::string_view name) const;

    // A copy with `name` (one of kNames) set to `value`, or unset when it is nullopt.
    Settings with(std::string_view name, std::optional<std::string> value) const;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// The installed settings; the environment's as the first call finds it when none was installed.
const Settings& current();

// Makes `value` the settings every later `current()` answers. The daemon installs once, before any thread starts;
// a test may install again, and a value once installed stays valid for whoever still holds it.
void install(Settings value);

}  // namespace tarq::settings
