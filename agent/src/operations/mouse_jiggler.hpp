// The keep-awake switch the server calls the "mouse jiggler": a process-wide flag, the keep-awake child and a pulse
// thread that asserts user activity every 30 seconds while the switch is on. It outlives server sessions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "tarq/wire/json.hpp"

namespace tarq::mouse_jiggler {

inline constexpr std::chrono::seconds kPulsePeriod{30};

// Switches the feature; never fails (problems are logged). Blocking for a child's start or stop and, when enabling,
// for the immediate pulse.
void set_enabled(bool enabled);
bool enabled();

// Starts the pulse thread unless this process has one.
void spawn_pulse_thread();
// The pulse thread's body: forever, sleep one period, then `pulse_tick`.
[[noreturn]] void pulse_thread();
// One pass after a sleep: a pulse when the switch is on, its first success logged once (`first_logged`).
void pulse_tick(bool& first_logged);

}  // namespace tarq::mouse_jiggler

namespace tarq::run {

// For kind exactly "mouse_jiggler": the payload's "enabled" when the payload is an object holding a boolean there,
// else false. For any other kind: none (not this command).
std::optional<bool> jiggler_command_enabled(std::string_view kind, const wire::Value& payload);

}  // namespace tarq::run
