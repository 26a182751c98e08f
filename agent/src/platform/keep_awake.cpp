#include "platform/keep_awake.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "common/child_process.hpp"

namespace tarq::platform::macos {
namespace {

// $1.. is the caffeinate command. The guard reads its standard input (the daemon's pipe) on fd 3 in a watcher;
// at the pipe's end the watcher kills the whole group. When caffeinate ends by itself the guard ends with its status
// and takes the watcher along.
constexpr const char* kGuardScript =
    "exec 3<&0 0</dev/null\n"
    "\"$@\" 3<&- &\n"
    "c=$!\n"
    "{ read _ <&3; kill -KILL 0; } &\n"
    "w=$!\n"
    "exec 3<&-\n"
    "wait \"$c\"; s=$?\n"
    "kill \"$w\" 2>/dev/null\n"
    "exit \"$s\"\n";

// How long a stop waits for the group it killed to go.
constexpr std::chrono::seconds kStopWait{5};

struct KeepAwakeChild {
    reaper::ChildPtr guard;  // leads the process group
    int tether = -1;         // the write end of the guard's pipe
};

std::mutex g_keep_awake_mutex;
std::optional<KeepAwakeChild> g_keep_awake;  // guarded by g_keep_awake_mutex

// Whether the guard has ended (the reaper has reaped it then); never waits.
bool has_ended(const reaper::ChildPtr& guard) { return guard->status().has_value(); }

void close_tether(KeepAwakeChild& child) {
    if (child.tether >= 0) ::close(child.tether);
    child.tether = -1;
}

Result<KeepAwakeChild> start() {
    auto program = child_process::resolve(std::string(kCaffeinateProgram));
    if (!program.ok()) return std::move(program).error();
    // The guard would start even without caffeinate; fail here as a missing program does.
    if (::access(program->c_str(), X_OK) != 0) return Error::from_errno(errno);
    child_process::Command guard{.program = "/bin/sh",
                                 .args = {"-c", kGuardScript, "sh", *program, "-i", "-m", "-d", "-u"},
                                 .new_process_group = true};
    auto child = child_process::spawn(guard, {.pipe_stdin = true});
    if (!child.ok()) return std::move(child).error();
    return KeepAwakeChild{std::move(child->process), child->stdin_fd};
}

Status enable() {
    if (g_keep_awake && !has_ended(g_keep_awake->guard)) return {};
    if (g_keep_awake) close_tether(*g_keep_awake);
    g_keep_awake.reset();
    auto started = start();
    if (!started.ok()) return Error("start caffeinate: " + started.error().chain_text());
    g_keep_awake = std::move(*started);
    return {};
}

Status disable() {
    if (!g_keep_awake) return {};
    KeepAwakeChild child = std::move(*g_keep_awake);
    g_keep_awake.reset();
    if (has_ended(child.guard)) {
        close_tether(child);
        return {};
    }
    if (const int err = child.guard->signal(SIGKILL); err != 0) {
        close_tether(child);
        return Error("stop caffeinate: " + Error::os_error_text(err));
    }
    close_tether(child);
    // Told stopped once caffeinate and the watcher have gone too: a start right after never runs beside them.
    (void)child.guard->gone_until(std::chrono::steady_clock::now() + kStopWait);
    return {};
}

}  // namespace

Status set_keep_awake(bool enabled) {
    std::lock_guard lock(g_keep_awake_mutex);
    return enabled ? enable() : disable();
}

Status keep_awake_pulse() {
    child_process::Command pulse{.program = std::string(kCaffeinateProgram), .args = {"-u", "-t", "1"}};
    pulse.timeout = kPulseDeadline;
    auto ended = child_process::run(pulse);
    if (!ended.ok()) return Error("pulse caffeinate: " + ended.error().chain_text());
    if (!ended->success()) return Error("caffeinate activity pulse failed: " + child_process::describe_exit(*ended));
    return {};
}

}  // namespace tarq::platform::macos
