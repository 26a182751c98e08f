// One daemon per agent state folder: `tarq-agent run` holds an exclusive lock on a file there for its whole life,
// so a second `run` on the same machine (an admin trying it by hand beside the LaunchDaemon) is refused before it
// connects, and whatever a start does with the state folder's files, no other daemon does at the same time.
//
// The lock is the kernel's (fcntl): it goes with the process however that ends, so a file left by a crash holds
// nothing and the next start takes it at once. No child ever holds it: the descriptor is close-on-exec, and such
// locks are not passed on to children.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/fs_util.hpp"
#include "tarq/error.hpp"

namespace tarq::daemon_lock {

inline constexpr std::string_view kLockFileName = "daemon.lock";
// The most of the lock file read back for the refusal's text.
inline constexpr size_t kMaxLockFileBytes = 4096;

// The held lock; released when destroyed (or when the process ends).
class DaemonLock {
public:
    explicit DaemonLock(fs_util::UniqueFd fd) : fd_(std::move(fd)) {}

private:
    fs_util::UniqueFd fd_;
};

// The agent's state folder (under TARQ_ROOT when set), where the lock file lies.
std::filesystem::path state_dir();

// Takes the lock in `state_dir` (made 0700 when missing), and notes in the file this daemon's process id and
// `config`, its configuration. Blocking; never waits for the lock. Held by a running daemon: "another tarq-agent
// daemon is already running (pid {}, configuration {}); stop it before starting another".
Result<DaemonLock> acquire(const std::filesystem::path& state_dir, const std::filesystem::path& config);

}  // namespace tarq::daemon_lock
