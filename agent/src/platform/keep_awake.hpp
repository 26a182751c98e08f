// The keep-awake child ("caffeinate" holding sleep assertions) and the one-second user-activity pulse.
//
// The child must not outlive the daemon, a crash included: a Mac that never sleeps again is a fault. It is therefore
// started under a small /bin/sh guard that leads a process group of its own and watches a pipe whose only writer is
// the daemon. When the daemon ends in any way the pipe reaches its end and the guard kills its group, caffeinate
// with it. (PR_SET_PDEATHSIG is Linux only and fires when the starting thread ends, which pool threads do.)
#pragma once

#include <chrono>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::platform::macos {

inline constexpr std::string_view kCaffeinateProgram = "/usr/bin/caffeinate";
// A pulse asserts user activity for one second; a pulse that takes far longer is ended.
inline constexpr std::chrono::seconds kPulseDeadline{10};

// Enabled: keeps one caffeinate "-i" "-m" "-d" "-u" running (a new one when the old one ended). Disabled: kills
// and reaps it. Errors "start caffeinate: {}", "stop caffeinate: {}". Blocking.
Status set_keep_awake(bool enabled);

// Runs caffeinate "-u" "-t" "1" and waits. Errors "pulse caffeinate: {}",
// "caffeinate activity pulse failed: {}". Blocking, about one second.
Status keep_awake_pulse();

}  // namespace tarq::platform::macos
