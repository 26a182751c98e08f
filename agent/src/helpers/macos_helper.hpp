// The per-user desktop helper, which reports the console user's privacy grants and displays to the daemon.
//
// Helper side (the `macos-desktop-helper` role): a unix-socket server answering one HelperRequest line with one
// HelperResponse line, one connection at a time. Daemon side: start-or-reuse of the helper in the console user's
// session, one query per connection, the capability record made from its answer, and the watcher that reports
// changes.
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

#include "platform/desktop_permissions.hpp"
#include "platform/macos.hpp"
#include "tarq/error.hpp"
#include "tarq/helper_protocol.hpp"
#include "tarq/remote_desktop.hpp"

namespace tarq::macos_helper {

inline constexpr std::string_view kRole = "macos-desktop-helper";
inline constexpr std::string_view kAppNapReason = "Tarq Agent desktop helper";

// --- Helper side ---------------------------------------------------------------------------------------------------

// The `macos-desktop-helper` role, on the runtime; succeeds after answering `shutdown`.
boost::asio::awaitable<Status> run_desktop_helper();
boost::asio::awaitable<Status> run_desktop_helper(platform::DesktopPermissions& permissions);

// The answer to one request; failures become `error` responses.
HelperResponse handle_request(const HelperRequest& request, platform::DesktopPermissions& permissions);

// --- Daemon side ---------------------------------------------------------------------------------------------------

// The console user whose desktop helper the daemon last started and reached, and that helper's process id (learnt
// from the socket's peer credentials, so that the helper can be ended by its id) with the process's start time, so
// that a later process that reused the id is never taken for it.
struct HelperOwner {
    std::string user;
    uint32_t uid = 0;
    pid_t pid = 0;
    std::optional<uint64_t> started;
};

class DesktopHelperOwner {
public:
    std::optional<HelperOwner> get() const;
    void set(HelperOwner owner);
    void clear();

private:
    mutable std::mutex mutex_;
    std::optional<HelperOwner> owner_;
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

// Connects to the helper socket; errors carry the context "connecting to macOS desktop helper socket".
boost::asio::awaitable<Result<DesktopHelperConnection>> connect_desktop_helper();

// Writes one request and reads its response.
boost::asio::awaitable<Result<HelperResponse>> helper_round_trip(DesktopHelperConnection& connection,
                                                                 const HelperRequest& request);

// Starts the helper in `user`'s console session without waiting for it; its exit is reaped in the background.
Status spawn_desktop_helper(const platform::macos::ConsoleUser& user, const ProbeSettings& settings = {});

// Ends the helper process `pid` and removes the socket file. Only a plausible helper id is signalled (never 0, 1,
// this process or its group), and only while it is still the process that started at `started`: a pid recorded at
// an earlier probe may have been reused by an unrelated process. Without a start time nothing is signalled.
void kill_desktop_helper(pid_t pid, std::optional<uint64_t> started);

// The console user's remote desktop capabilities as the desktop helper reports them; never fails: a failure gives
// the record that says the helper is unavailable and why.
boost::asio::awaitable<RemoteDesktopCapabilities> probe_capabilities();
boost::asio::awaitable<RemoteDesktopCapabilities> probe_capabilities(const ProbeSettings& settings);

// The record for a helper's answer, and for a failed probe.
RemoteDesktopCapabilities capabilities_from(const PermissionState& state);
RemoteDesktopCapabilities unavailable_capabilities(const Error& failure);

// Hands a changed record to the session (which sends it as `capabilities_update`); false once the session's queue
// is closed, which ends the watcher.
using CapabilitySender = std::function<boost::asio::awaitable<bool>(RemoteDesktopCapabilities)>;

// Probes every watch interval and sends the record when permissions_granted, capture_available or display_count
// differ from the last one sent (the first probe only sets the baseline). Ends when a send fails or when the
// coroutine is cancelled.
boost::asio::awaitable<void> capabilities_watcher(CapabilitySender send, ProbeSettings settings = {});

}  // namespace tarq::macos_helper
