/*
 * Holds a process-wide switch that keeps the machine awake. `set_enabled` stores the flag, updates
 * the native inhibitor, sends one pulse when enabling and then makes sure the pulse thread runs.
 * That thread has no exit: after each sleep it reads the flag and does nothing while it is off, so
 * switching off neither stops nor joins it.
 */
#include "operations/mouse_jiggler.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "logging/logging.hpp"
#include "platform/keep_awake.hpp"
#include "common/loop_thread.hpp"

namespace tarq::mouse_jiggler {
namespace {

constexpr std::string_view kTarget = "tarq_agent::mouse_jiggler";
constexpr std::string_view kThreadName = "tarq-mouse-jiggler";

std::atomic<bool> g_jiggle_enabled{false};
std::mutex g_thread_mutex;
bool g_thread_started = false;  // guarded by g_thread_mutex

}  // namespace

bool enabled() { return g_jiggle_enabled.load(std::memory_order_acquire); }

void set_enabled(bool on) {
    g_jiggle_enabled.store(on, std::memory_order_release);
    TARQ_INFO(kTarget, "mouse jiggler state changed", {"enabled", on});
    if (auto kept = platform::macos::set_keep_awake(on); !kept.ok())
        TARQ_WARN(kTarget, "could not update native keep-awake inhibitor; pointer pulses will still be attempted",
                  {"error", kept.error()}, {"enabled", on});
    // The thread sleeps before it pulses, so without this pulse a switch could wait up to 30
    // seconds for its first. With the thread already 20 seconds into a sleep, the next one follows
    // after 10.
    if (on) {
        if (auto pulsed = platform::macos::keep_awake_pulse(); !pulsed.ok())
            TARQ_WARN(kTarget, "initial mouse jiggler pulse failed", {"error", pulsed.error()});
    }
    spawn_pulse_thread();
}

void spawn_pulse_thread() {
    // Held across the start, so two switches at once cannot both see no thread and start two.
    std::lock_guard lock(g_thread_mutex);
    if (g_thread_started) return;
    auto started = runtime::LoopThread::start(kThreadName, pulse_thread);
    if (started.ok()) {
        g_thread_started = true;
    } else {
        // The switch stands; the next switch tries again.
        TARQ_WARN(kTarget, "spawn mouse jiggler thread",
                  {"error", std::move(started).error().context("spawn mouse jiggler thread")});
    }
}

void pulse_tick(bool& first_logged) {
    if (!enabled()) return;
    auto pulsed = platform::macos::keep_awake_pulse();
    if (!pulsed.ok()) {
        TARQ_WARN(kTarget, "mouse jiggler pulse failed", {"error", pulsed.error()});
        return;
    }
    // The caller keeps this for the thread's lifetime, so switching off and on again does not log
    // it anew.
    if (first_logged) return;
    TARQ_INFO(kTarget, "mouse jiggler emitted its first keep-awake pulse", {"relative_x", 1},
              {"return_relative_x", -1}, {"interval_secs", static_cast<int64_t>(kPulsePeriod.count())});
    first_logged = true;
}

void pulse_thread() {
    bool first_logged = false;
    for (;;) {
        std::this_thread::sleep_for(kPulsePeriod);  // resumes the remaining time after a signal
        pulse_tick(first_logged);
    }
}

}  // namespace tarq::mouse_jiggler

namespace tarq::run {

std::optional<bool> jiggler_command_enabled(std::string_view kind, const wire::Value& payload) {
    if (kind != "mouse_jiggler") return std::nullopt;
    if (!payload.is_object()) return false;
    // The kind is checked before `as_bool`: an "enabled" of 1 or "true" gives false, not a
    // conversion.
    const wire::Value* enabled = payload.find("enabled");
    return enabled != nullptr && enabled->kind() == wire::Value::Kind::boolean && enabled->as_bool();
}

}  // namespace tarq::run
