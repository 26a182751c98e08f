// The daemon's side of the per-user desktop helper, which reports the console user's privacy grants and displays
// (the helper's own server is helpers/in_helper/macos_helper_server): start-or-reuse of the helper in the console
// user's session with standard streams of its own (the daemon ends and reaps every helper it launched, and signals no
// other process but a verified helper of that user), one query per connection, the capability record made from its
// answer, and the watcher that reports changes.
#pragma once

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
#include "helpers/daemon/helper_process.hpp"
#include "helpers/macos_helper_channel.hpp"
#include "platform/macos.hpp"
#include "platform/peer_process.hpp"
#include "tarq/error.hpp"
#include "tarq/helper_protocol.hpp"
#include "tarq/remote_desktop.hpp"

namespace tarq::macos_helper {

// The longest answer the daemon reads from whatever listens at the helper socket: a permissions record, or an error.
inline constexpr size_t kMaxHelperResponseLine = 64 * 1024;

// The console user whose desktop helper the daemon last reached, and that helper's process, held since the connect
// (the socket's own peer), so that whatever is signalled later is that process or nothing.
struct HelperOwner {
    std::string user;
    uint32_t uid = 0;
    platform::macos::SharedPeerProcess process;
};

// The daemon's hold on its desktop helper: the record of the helper last reached, the one helper process it
// launched (at most one is alive at a time: a launch first ends the one before, its whole process group, and reaps
// it), and the last reason the helper was unavailable, so that a reason is warned about once, not at every probe.
// How long a launch waits for a helper ended before it to go (it was sent SIGKILL; one a debugger holds may take
// longer, and is then left to the reaper).
inline constexpr std::chrono::seconds kHelperEndWait{2};

class DesktopHelperOwner {
public:
    DesktopHelperOwner() = default;
    DesktopHelperOwner(const DesktopHelperOwner&) = delete;
    DesktopHelperOwner& operator=(const DesktopHelperOwner&) = delete;

    std::optional<HelperOwner> get() const;
    void set(HelperOwner owner);
    void clear();

    // Ends the helper launched before, waits until it and every helper ended before it have gone (each for at most
    // kHelperEndWait), then starts `command` as the launched helper, in a process group of its own. Blocking.
    Result<helper_process::SharedHelperProcess> launch(const child_process::Command& command,
                                                       const child_process::SpawnOptions& options);
    // Ends the launched helper, which the next launch waits for; with `only`, only while that one is still the
    // launched helper. Never waits.
    void end_launched(const helper_process::SharedHelperProcess& only = nullptr);
    // The launched helper's process id while it is alive and not yet ended.
    std::optional<pid_t> launched_pid() const;

    // True when `reason` differs from the last reason noted since the helper was last reached.
    bool note_failure(const std::string& reason);
    void note_success();

private:
    mutable std::mutex mutex_;  // the record and the last reason
    std::optional<HelperOwner> owner_;
    std::optional<std::string> last_failure_;
    std::mutex launching_mutex_;       // one launch at a time, across the wait for those ended before
    mutable std::mutex launch_mutex_;  // the launched helper and those ended
    helper_process::SharedHelperProcess launched_;
    std::vector<helper_process::SharedHelperProcess> ending_;  // ended, not yet seen gone
};

// The process-wide record; it outlives server sessions.
DesktopHelperOwner& desktop_helper_owner();

// The probe's time policy and seams. The defaults are the daemon's.
struct ProbeSettings {
    std::chrono::milliseconds start_deadline{10'000};  // a started helper must be reachable within this
    std::chrono::milliseconds retry_interval{200};     // between connect attempts after a start
    std::chrono::milliseconds answer_limit{8'000};     // for the whole query_permissions exchange
    std::chrono::milliseconds watch_interval{10'000};  // between the watcher's probes
    std::optional<std::filesystem::path> executable;   // the helper's program; none: the running executable
    DesktopHelperOwner* owner = nullptr;               // none: the process-wide record
};

// Test seams of the daemon's probe timings, in milliseconds: the watcher's interval and the start deadline. A value
// that is not a whole number from 1 to the default leaves the default.
inline constexpr std::string_view kProbeIntervalEnv = "TARQ_CAPABILITY_PROBE_INTERVAL_MS";
inline constexpr std::string_view kStartDeadlineEnv = "TARQ_DESKTOP_HELPER_START_DEADLINE_MS";

// The daemon's settings: the defaults, with the test seams above applied.
ProbeSettings daemon_probe_settings();

// One open connection to the helper socket.
class DesktopHelperConnection {
public:
    struct Impl;
    explicit DesktopHelperConnection(std::unique_ptr<Impl> impl);
    DesktopHelperConnection(DesktopHelperConnection&&) noexcept;
    DesktopHelperConnection& operator=(DesktopHelperConnection&&) noexcept;
    ~DesktopHelperConnection();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Connects to the socket of the console user `uid`'s helper; errors carry the context "connecting to macOS desktop
// helper socket".
boost::asio::awaitable<Result<DesktopHelperConnection>> connect_desktop_helper(uint32_t uid);

// Makes the folder of the console user `uid`'s helper socket ready before a helper starts: the daemon's folder of
// sockets (this account's, 0755) and in it the user's own (that account's, 0700), so that no other account can
// create anything where the helper binds or the daemon connects. Blocking. The socket's path.
Result<std::filesystem::path> prepare_socket_folder(uint32_t uid);

// Writes one request and reads its response.
boost::asio::awaitable<Result<HelperResponse>> helper_round_trip(DesktopHelperConnection& connection,
                                                                 const HelperRequest& request);

// Starts the helper in `user`'s console session as `owner`'s launched helper (ending the one launched before),
// without waiting for it to come up. It gets nothing of the daemon's output: standard input and output are the null
// device, standard error the helper log (as for the remote helper), since it runs as the console user.
Result<helper_process::SharedHelperProcess> spawn_desktop_helper(const platform::macos::ConsoleUser& user,
                                                                 DesktopHelperOwner& owner,
                                                                 const ProbeSettings& settings = {});

// Ends the desktop helper of `record` and removes its socket file: the helper `owner` launched, with its process
// group, and the process reached at the socket, but only while it is still a desktop helper running as the record's
// uid (one left by an earlier run of the daemon). A process of another user, or one that took the number of a
// listener gone since, is never signalled.
void kill_desktop_helper(const HelperOwner& record, DesktopHelperOwner& owner);

// The console user's remote desktop capabilities as the desktop helper reports them; never fails: a failure gives
// the record that says the helper is unavailable and why. Its blocking steps (the console-user lookup's tools, the
// helper's launch and end) run on the blocking pool. Cancelled, it ends as any cancelled await does
// (operation_aborted), having noted nothing about the helper.
boost::asio::awaitable<RemoteDesktopCapabilities> probe_capabilities();
boost::asio::awaitable<RemoteDesktopCapabilities> probe_capabilities(const ProbeSettings& settings);

// The record for a helper's answer, and for a failed probe. The failure's text, which may hold whatever the process at
// the helper socket answered, goes on the wire escaped and within text::kMaxForeignTextBytes.
RemoteDesktopCapabilities capabilities_from(const PermissionState& state);
RemoteDesktopCapabilities unavailable_capabilities(const Error& failure);

// Hands a changed record to the session (which sends it as `capabilities_update`); false once the session's queue
// is closed, which ends the watcher.
using CapabilitySender = std::function<boost::asio::awaitable<bool>(RemoteDesktopCapabilities)>;

// Probes every watch interval and sends the record when permissions_granted, capture_available or display_count
// differ from the last one sent (the first probe only sets the baseline). Ends when a send fails, and cleanly when
// cancelled (as its session stops it), at once wherever it waits; a blocking step under way first runs to its end.
boost::asio::awaitable<void> capabilities_watcher(CapabilitySender send, ProbeSettings settings = daemon_probe_settings());

}  // namespace tarq::macos_helper
