// Helpers started in the console user's session: the remote helper's one-shot token and launch,
// and the daemon's handle on a launched helper, which ends it by killing its whole process group.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/child_process.hpp"
#include "helpers/helper_channel.hpp"
#include "platform/console_session.hpp"
#include "platform/macos.hpp"
#include "tarq/error.hpp"

namespace tarq::helper_process {

inline constexpr std::string_view kRemoteHelperRole = "remote-helper";
inline constexpr std::string_view kNoConsoleUserForRemoteDesktop =
    "no interactive console user is available for macOS remote desktop";
inline constexpr std::chrono::seconds kHelperKillDelay{5};

// The path of the running executable.
Result<std::filesystem::path> current_executable();

// A launched helper that leads a process group of its own. Killing sends SIGKILL to the whole group (and to the child,
// should it have left the group) through the reaper, once: the first kill empties the slot, later ones find nothing.
// The reaper reaps the child the moment it ends, killed or not, so the handle never waits and any thread may kill.
// Destruction kills too, so sharing the handle (std::shared_ptr) means the last holder to let go ends the helper.
class HelperProcessHandle {
public:
    explicit HelperProcessHandle(child_process::Child child);
    ~HelperProcessHandle();
    HelperProcessHandle(const HelperProcessHandle&) = delete;
    HelperProcessHandle& operator=(const HelperProcessHandle&) = delete;

    void kill() noexcept;
    // Runs `f` once the helper has been ended (killed, or found ended), on the thread that ended it and outside the
    // handle's lock; at once when that has happened already. One at a time: a later one replaces it.
    void on_end(std::function<void()> f);
    // The child's process id (and process group id); none once killed.
    std::optional<pid_t> pid() const;
    // How the child ended, once it has: what is left of its group is killed, as by kill(). None while it runs, and
    // once the slot is empty.
    std::optional<child_process::Output> ended() noexcept;
    // How the child ended ("exit status: 1", "signal: 9 (SIGKILL)") once it has, leaving the slot as it is (the kill
    // still ends what is left of its group); none while it runs or once killed. Never blocks.
    std::optional<std::string> exit_status() const;
    // Waits until the helper, once ended, has gone with all it left in its group, or until `deadline`; whether it
    // has (true at once for one never ended). What starts the next helper waits for this, so that the two never meet.
    // Blocking.
    bool wait_gone(std::chrono::steady_clock::time_point deadline) const;

private:
    // Kills the group and the child of the full slot, which it empties.
    void end_locked() noexcept;
    void run_on_end() noexcept;

    mutable std::mutex mutex_;
    std::optional<child_process::Child> slot_;
    reaper::ChildPtr ended_;  // the child once the slot is emptied: its group stays held while its end is awaited
    std::function<void()> on_end_;
};

using SharedHelperProcess = std::shared_ptr<HelperProcessHandle>;

// Kills `handle` after `delay` from a detached task on `executor`, then drops that task's share; returns at once.
void schedule_kill(const boost::asio::any_io_executor& executor, SharedHelperProcess handle,
                   std::chrono::nanoseconds delay);

// The remote helper's one-shot token: two random version-4 UUIDs as 64 lowercase hexadecimal digits. Fails only
// when the system's random source does, so that no launch goes ahead without a fresh token.
Result<std::string> make_helper_token();


// "/bin/launchctl" with the thirteen arguments that start the remote helper for one session, in the console-session
// environment; the token itself travels on the helper's standard input, never on a command line that every local
// user can read.
child_process::Command remote_helper_command(const platform::macos::ConsoleUser& user, const std::string& executable,
                                             uint16_t port, const std::string& device_id);

// The helper log's permission bits: only its owner, the console user the helpers run as, writes to it.
inline constexpr mode_t kHelperLogMode = 0600;

// Opens the helper log for appending as a helper's standard error, or -1. It is created with kHelperLogMode and given
// to `console_uid` (the helpers write their own lines to it as that user); an existing path is used only when it is
// a regular file with a single link, owned by `console_uid` (or this process's user) and writable by no one else,
// and a symbolic link there is never followed. Anything else at the path (another account's file, a link, a folder)
// is taken out of the way and the log made afresh: no other account silences the helpers or writes into their log.
int open_helper_log(const std::filesystem::path& path, uint32_t console_uid);

// Launches one remote helper in the console user's session (blocking), writing `token` and a line feed to its
// standard input.
Result<std::unique_ptr<HelperProcessHandle>> spawn_remote_helper(uint16_t port, const std::string& device_id,
                                                                 const std::string& token);
// The same, on the blocking pool.
boost::asio::awaitable<Result<std::unique_ptr<HelperProcessHandle>>> spawn_helper_process(uint16_t port,
                                                                                         std::string device_id,
                                                                                         std::string token);

}  // namespace tarq::helper_process
