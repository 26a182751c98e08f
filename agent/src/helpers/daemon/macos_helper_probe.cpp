// The daemon's side of the desktop helper: start-or-reuse, the permission query and the capability watcher.
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#if defined(__APPLE__)
#include <sys/ucred.h>
#endif

#include "common/settings.hpp"
#include "common/child_process.hpp"
#include "common/fs_util.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "logging/logging.hpp"
#include "helpers/daemon/macos_helper_probe.hpp"
#include "helpers/macos_helper_channel.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "tarq/utf8.hpp"
#include "helpers/macos_helper_log_target.hpp"

namespace tarq::macos_helper {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

using logging::kRunTarget;
// Turns the state of a per-user desktop helper into the remote desktop capabilities the daemon
// reports. A probe finds the console user, connects to the helper already at that user's socket or
// launches one, checks who is at the other end, and sends it a single permission query. The
// answer, or the failure, becomes a capabilities value, and the watcher repeats the probe and
// sends on what changed. A DesktopHelperOwner carries the state that outlives one probe: the
// recorded helper, the launched process, those still ending, and the last failure logged. Steps
// that block go through runtime::spawn_blocking, so that the coroutines do not hold up their I/O
// thread.
constexpr std::string_view kConnecting = "connecting to macOS desktop helper socket";
constexpr std::string_view kNoConsoleUser = "no interactive console user signed in";
constexpr std::string_view kStartTimedOut = "timed out waiting for macOS desktop helper to start";
constexpr std::string_view kExitedUnreached = "macOS desktop helper exited before it could be reached";
constexpr std::string_view kUnavailable = "macOS console-user desktop helper unavailable: ";
constexpr std::string_view kUnavailableCode = "macos.console_user_helper_unavailable";
constexpr std::string_view kScreenRecordingMissing =
    "macOS Screen Recording permission is not granted to Tarq Agent in the logged-in user's session.";
constexpr std::string_view kScreenRecordingCode = "macos.screen_recording_permission_required";
constexpr std::string_view kAccessibilityMissing =
    "macOS Accessibility permission is not granted to Tarq Agent in the logged-in user's session.";
constexpr std::string_view kAccessibilityCode = "macos.accessibility_permission_missing";

std::vector<std::string> transports() { return {"webrtc", "webcodecs", "relay"}; }

// Any cancellation type counts, not just a terminal one.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// When cancelled, the wait throws operation_aborted instead of returning early, so a loop that
// sleeps here is left by the exception.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A pid of 0 stands for a peer that could not be identified; connect_checked refuses it.
struct PeerCredentials {
    uid_t uid = 0;
    pid_t pid = 0;
};

// The process at the other end of a connected unix socket; none when the system cannot tell.
std::optional<PeerCredentials> peer_credentials(int fd) {
#if defined(__APPLE__)
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    socklen_t len = sizeof pid;
    // The uid and the pid come from two separate calls here, and a failure of either discards
    // both, so a half-filled result is never returned.
    if (::getpeereid(fd, &uid, &gid) != 0 || ::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0)
        return std::nullopt;
    return PeerCredentials{uid, pid};
#else
    ucred cred{};
    socklen_t len = sizeof cred;
    // A length other than the whole structure is treated as a failure, since some fields would
    // then not have been filled in.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.uid, cred.pid};
#endif
}

}  // namespace

// Kept behind a pointer so that moving a DesktopHelperConnection leaves the socket and the reader
// built on it at the same address.
struct DesktopHelperConnection::Impl {
    explicit Impl(HelperSocket s) : socket(std::move(s)), reader(socket, kMaxHelperResponseLine) {}
    // Declared before the reader because members are initialised in declaration order and the
    // reader's constructor is given this socket.
    HelperSocket socket;
    LineReader reader;
    PeerCredentials peer;
    // Null when the process could not be taken from the socket; kill_desktop_helper then has
    // nothing to signal beyond the launched helper.
    platform::macos::SharedPeerProcess process;  // the peer, held from the connect on
};

DesktopHelperConnection::DesktopHelperConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, after Impl is complete, because unique_ptr
// needs the full type to delete it.
DesktopHelperConnection::DesktopHelperConnection(DesktopHelperConnection&&) noexcept = default;
DesktopHelperConnection& DesktopHelperConnection::operator=(DesktopHelperConnection&&) noexcept = default;
DesktopHelperConnection::~DesktopHelperConnection() = default;

// Returns a copy taken under the lock, so the caller can use the record across suspensions while
// another probe sets or clears it.
std::optional<HelperOwner> DesktopHelperOwner::get() const {
    std::lock_guard lock(mutex_);
    return owner_;
}
void DesktopHelperOwner::set(HelperOwner owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
}
void DesktopHelperOwner::clear() {
    std::lock_guard lock(mutex_);
    owner_.reset();
}

// Replaces the launched helper. Three locks share the work: launching_mutex_ is held throughout
// and lets one launch run at a time, launch_mutex_ guards launched_ and ending_ for short
// stretches, and mutex_, which guards the record and the last failure, is not taken here.
// launching_mutex_ comes first, then launch_mutex_; keep that order. This blocks, so call it from
// a blocking step.
Result<helper_process::SharedHelperProcess> DesktopHelperOwner::launch(const child_process::Command& command,
                                                                       const child_process::SpawnOptions& options) {
    std::lock_guard one_at_a_time(launching_mutex_);
    std::vector<helper_process::SharedHelperProcess> ending;
    {
        std::lock_guard lock(launch_mutex_);
        // A helper still held from an earlier launch is killed and joins those that end_launched()
        // set aside, so that one list covers every process to be waited for. The move leaves
        // launched_ null, and it stays null if the spawn below fails.
        if (launched_) {
            launched_->kill();
            ending_.push_back(std::move(launched_));
        }
        // Taking the whole list empties ending_ under the lock. Each entry then gets a deadline of
        // its own, so two helpers slow to go can hold the launch for up to twice kHelperEndWait.
        ending.swap(ending_);
    }
    // Only once the helpers ended before have gone, group and all: the next never runs beside one of them. Waited
    // for outside the launched helper's lock, which an end from an I/O thread takes.
    for (const auto& ended : ending) (void)ended->wait_gone(Clock::now() + kHelperEndWait);
    std::lock_guard lock(launch_mutex_);
    child_process::Command grouped = command;
    // Its own process group lets the helper be ended together with whatever it has started.
    grouped.new_process_group = true;
    auto child = child_process::spawn(grouped, options);
    if (!child.ok()) return std::move(child).error();
    launched_ = std::make_shared<helper_process::HelperProcessHandle>(*child);
    return launched_;
}

// Kills without waiting and leaves the process in ending_ for the next launch() to wait on. A null
// `only` ends whichever helper is launched; otherwise it must be the current one, so a late call
// from an old probe cannot end the helper a newer probe has started.
void DesktopHelperOwner::end_launched(const helper_process::SharedHelperProcess& only) {
    std::lock_guard lock(launch_mutex_);
    if (!launched_ || (only && only != launched_)) return;
    launched_->kill();
    ending_.push_back(std::move(launched_));
}

std::optional<pid_t> DesktopHelperOwner::launched_pid() const {
    std::lock_guard lock(launch_mutex_);
    return launched_ ? launched_->pid() : std::nullopt;
}

// True when the reason differs from the one noted last, which tells the caller to log it loudly.
// For the failures A, A, B, A it returns true, false, true, true.
bool DesktopHelperOwner::note_failure(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (last_failure_ == reason) return false;
    last_failure_ = reason;
    return true;
}

// Forgetting the last reason makes the same failure count as new if it comes back after a probe
// that worked.
void DesktopHelperOwner::note_success() {
    std::lock_guard lock(mutex_);
    last_failure_.reset();
}

// One owner for the whole process, built on first use; a probe takes it unless its settings name
// another.
DesktopHelperOwner& desktop_helper_owner() {
    static DesktopHelperOwner owner;
    return owner;
}

ProbeSettings daemon_probe_settings() {
    ProbeSettings settings;
    // An override can only shorten a setting, as the value already there is the upper bound. Were
    // that 5000 ms, "250" would be taken, while "0", "6000" and "250ms" would leave 5000 in place.
    auto seam = [](std::string_view name, std::chrono::milliseconds& value) {
        const char* text = settings::current().get(name);
        if (text == nullptr) return;
        char* end = nullptr;
        // strtoll reports an out-of-range number only through errno, so errno has to be cleared
        // before the call for the check after it to mean anything.
        errno = 0;
        const long long ms = std::strtoll(text, &end, 10);
        if (errno == 0 && end != text && *end == '\0' && ms >= 1 && ms <= value.count())
            value = std::chrono::milliseconds(ms);
    };
    seam(kProbeIntervalEnv, settings.watch_interval);
    seam(kStartDeadlineEnv, settings.start_deadline);
    return settings;
}

// Connects and records who is at the other end, without judging it: a peer that cannot be
// identified keeps pid 0 and is still returned. connect_checked makes the decision.
asio::awaitable<Result<DesktopHelperConnection>> connect_desktop_helper(uint32_t uid) {
    const auto path = socket_path(uid);
    HelperSocket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return socket_error(ec).context(std::string(kConnecting));
    // The socket moves into its final place before the credentials are read, so everything below
    // works on the descriptor inside Impl.
    auto impl = std::make_unique<DesktopHelperConnection::Impl>(std::move(socket));
    if (auto peer = peer_credentials(impl->socket.native_handle())) impl->peer = *peer;
    if (auto process = platform::macos::PeerProcess::of_socket(impl->socket.native_handle()))
        impl->process = std::make_shared<const platform::macos::PeerProcess>(std::move(*process));
    co_return DesktopHelperConnection(std::move(impl));
}

// Sends one request and reads one line in reply. It has no time limit of its own, so the caller
// must bound it, and the connection and the request are held by reference and must outlive the
// wait.
asio::awaitable<Result<HelperResponse>> helper_round_trip(DesktopHelperConnection& connection,
                                                          const HelperRequest& request) {
    auto& c = connection.impl();
    std::string json;
    json.reserve(128);
    request.serialize(json);
    auto written = co_await write_line(c.socket, std::move(json));
    if (!written.ok()) co_return std::move(written).error().context("writing helper request");
    auto line = co_await c.reader.next();
    if (!line.ok()) co_return std::move(line).error().context("reading helper response");
    // A line result without a value is the end of the stream: the helper hung up before answering,
    // which is not a read error.
    if (!line->has_value()) co_return Error("helper closed the connection without responding");
    auto response = HelperResponse::deserialize(**line);
    if (!response.ok()) co_return std::move(response).error().context("decoding helper response");
    co_return std::move(*response);
}

// Launches this same binary in the helper role within the user's session, unless the settings name
// another executable. Success means only that the process was spawned; whether it listens is found
// out by connecting. It blocks, as launch() does.
Result<helper_process::SharedHelperProcess> spawn_desktop_helper(const platform::macos::ConsoleUser& user,
                                                                 DesktopHelperOwner& owner,
                                                                 const ProbeSettings& settings) {
    std::filesystem::path exe;
    if (settings.executable) {
        exe = *settings.executable;
    } else {
        auto current = helper_process::current_executable();
        if (!current.ok()) return std::move(current).error().context("resolving tarq-agent binary path");
        exe = *current;
    }
    if (!utf8::valid(exe.string())) return Error("agent binary path is not valid UTF-8");
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The log is opened for the user's uid. If that fails, stderr goes to /dev/null with stdout,
    // and the helper is still started.
    int log_fd = helper_process::open_helper_log(paths::rooted(paths::kHelperLog), user.uid);
    auto launched = owner.launch(platform::macos::console_session_command(user, exe.string(), {std::string(kRole)}),
                                 {.stdout_target = null_fd, .stderr_target = log_fd >= 0 ? log_fd : null_fd});
    // The daemon's own descriptors are closed whether or not the launch succeeded; otherwise each
    // launch would leave two open.
    for (int fd : {log_fd, null_fd})
        if (fd >= 0) ::close(fd);
    if (!launched.ok())
        return std::move(launched).error().context("spawning macOS desktop helper for uid " + std::to_string(user.uid));
    return launched;
}

// Ends the launched helper and, when it is a different process, the one in the record, then
// removes the socket so that the next connect does not find the old path.
void kill_desktop_helper(const HelperOwner& record, DesktopHelperOwner& owner) {
    // Read before end_launched(), which empties launched_. Afterwards the pid could no longer be
    // compared, and the helper just ended would be taken for a foreign process.
    const auto launched = owner.launched_pid();
    owner.end_launched();
    // The launched helper is ended with its group above (its number is its own until reaped); any other process at
    // the socket is one this daemon did not start.
    if (record.process && record.process->pid() != launched && !record.process->kill_if(record.uid, kRole))
        TARQ_DEBUG(kTarget, "process at the helper socket not signalled: gone, or not that user's desktop helper",
                   {"pid", record.process->pid()}, {"uid", record.uid});
    ::unlink(socket_path(record.uid).c_str());
}

// Maps the helper's answer to what is offered. With screen recording and accessibility granted but
// no display, capture_available is false while permissions_granted is true, and no reason is
// given.
RemoteDesktopCapabilities capabilities_from(const PermissionState& s) {
    RemoteDesktopCapabilities c;
    c.supported_transports = transports();
    c.capture_available = s.screen_recording && s.display_count > 0;
    c.input_available = s.accessibility;
    c.clipboard_available = true;
    c.display_count = s.display_count;
    c.permissions_granted = s.screen_recording && s.accessibility;
    c.chunked_file_transfer = false;
    // One reason fits, so a missing screen recording grant hides a missing accessibility grant;
    // the second is reported once the first is in place.
    if (!s.screen_recording) {
        c.unavailable_reason = std::string(kScreenRecordingMissing);
        c.diagnostic_code = std::string(kScreenRecordingCode);
    } else if (!s.accessibility) {
        c.unavailable_reason = std::string(kAccessibilityMissing);
        c.diagnostic_code = std::string(kAccessibilityCode);
    }
    return c;
}

// Sets only the transports, the reason and the code; every other field keeps its default. The
// failure text may come from another process, so it is escaped and bounded together with its
// prefix.
RemoteDesktopCapabilities unavailable_capabilities(const Error& failure) {
    RemoteDesktopCapabilities c;
    c.supported_transports = transports();
    c.unavailable_reason = text::bounded_escaped(std::string(kUnavailable) + failure.chain_text(),
                                                 text::kMaxForeignTextBytes);
    c.diagnostic_code = std::string(kUnavailableCode);
    return c;
}

namespace {

// Connects and requires the peer to run as the console user: a socket of another user at the path is not trusted.
asio::awaitable<Result<DesktopHelperConnection>> connect_checked(uint32_t uid) {
    auto connection = co_await connect_desktop_helper(uid);
    if (!connection.ok()) co_return connection;
    const auto& peer = connection->impl().peer;
    // The pid is tested as well because an unidentified peer also has uid 0, which would otherwise
    // match a console user whose uid is 0.
    if (peer.pid == 0 || peer.uid != uid)
        co_return Error("helper socket peer uid " + std::to_string(peer.uid) + " is not the console user's uid " +
                        std::to_string(uid))
            .context(std::string(kConnecting));
    co_return connection;
}

// Ends the launched helper when the probe that launched it ends without reaching it, whatever way it ends (a
// deadline, an error, a cancellation, or its io_context gone). Made by the blocking step that launches, so that a
// probe whose io_context goes before it resumes still ends its helper. The kill never waits (the reaper reaps), so
// it may run on whichever thread unwinds the probe.
class UnreachedHelper {
public:
    UnreachedHelper(DesktopHelperOwner& owner, helper_process::SharedHelperProcess process)
        : owner_(&owner), process_(std::move(process)) {}
    // The source is left null, so of all the moves from the blocking step to the probe only the
    // last holder ends the helper.
    UnreachedHelper(UnreachedHelper&& other) noexcept
        : owner_(other.owner_), process_(std::exchange(other.process_, nullptr)) {}
    UnreachedHelper& operator=(UnreachedHelper&&) = delete;
    UnreachedHelper(const UnreachedHelper&) = delete;
    UnreachedHelper& operator=(const UnreachedHelper&) = delete;
    ~UnreachedHelper() {
        if (process_) owner_->end_launched(process_);
    }
    const helper_process::SharedHelperProcess& process() const { return process_; }
    // Disarms the destructor; to be called once the helper has answered a connect.
    void reached() { process_.reset(); }

private:
    DesktopHelperOwner* owner_;
    helper_process::SharedHelperProcess process_;
};

// Ends the helper of `record` and forgets it. Blocking (it signals, reads the process table, removes the socket).
void forget_helper(const HelperOwner& record, DesktopHelperOwner& owner) {
    // The kill comes first and the record is cleared after it, so the owner still names the helper
    // while it is being ended.
    kill_desktop_helper(record, owner);
    owner.clear();
}

// Launches a helper and retries the connect until it succeeds, the process exits or start_deadline
// passes. The guard made with the launch ends the helper on every way out except success.
asio::awaitable<Result<DesktopHelperConnection>> start_and_connect(const platform::macos::ConsoleUser& user,
                                                                   const ProbeSettings& settings,
                                                                   DesktopHelperOwner& owner) {
    auto launched = co_await runtime::spawn_blocking([&]() -> Result<UnreachedHelper> {
        // The socket's folder is prepared before the spawn, and a failure here returns without
        // starting a process.
        if (auto folder = prepare_socket_folder(user.uid); !folder.ok()) return std::move(folder).error();
        auto process = spawn_desktop_helper(user, owner, settings);
        if (!process.ok()) return std::move(process).error();
        return UnreachedHelper(owner, std::move(process).value());
    });
    if (!launched.ok()) co_return std::move(launched).error();
    UnreachedHelper unreached = std::move(launched).value();
    // The clock starts after the launch has returned, so time spent waiting for earlier helpers to
    // go does not use up the new one's allowance.
    const auto deadline = Clock::now() + settings.start_deadline;
    // The connect comes before the deadline test, so there is always at least one attempt. With a
    // deadline of 1000 ms, a retry interval of 100 ms and instant refusals, attempts fall at about
    // 0, 100, 200 and so on, and the first failure at or after 1000 is returned as the cause.
    for (;;) {
        auto connection = co_await connect_checked(user.uid);
        if (connection.ok()) {
            // Without this the guard would kill the helper that has just been reached as soon as
            // this function returns.
            unreached.reached();
            owner.set({user.name, user.uid, connection->impl().process});
            co_return connection;
        }
        // A helper that is gone will never answer: no point waiting out the deadline.
        if (auto ended = unreached.process()->ended())
            co_return Error(child_process::describe_exit(*ended)).context(std::string(kExitedUnreached));
        if (Clock::now() >= deadline) co_return std::move(connection).error().context(std::string(kStartTimedOut));
        co_await sleep_for(settings.retry_interval);
    }
}

// Takes the connection by value, so it is closed when this ends, whatever the outcome.
asio::awaitable<Result<PermissionState>> query_permissions(DesktopHelperConnection connection,
                                                           const platform::macos::ConsoleUser& user,
                                                           const ProbeSettings& settings, DesktopHelperOwner& owner) {
    // One limit covers both the write and the read of the round trip.
    asio::steady_timer timer(co_await asio::this_coro::executor, settings.answer_limit);
    const HelperRequest request{HelperRequest::QueryPermissions{}};  // an aggregate: not in the co_await (PR 100611)
    // Whichever finishes first cancels the other. The round trip reports its failures as a Result
    // rather than by throwing, so a failed one still wins the race as index 0; index 1 is the
    // timer.
    auto outcome =
        co_await (helper_round_trip(connection, request) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1)
        co_return Error("macOS desktop helper did not respond to QueryPermissions within " +
                        text::duration_debug(settings.answer_limit));
    auto response = std::get<0>(std::move(outcome));
    if (!response.ok()) co_return std::move(response).error();
    // The helper may answer with an error of its own, which becomes this probe's failure with the
    // helper's wording.
    if (const auto* error = response->get<HelperResponse::Error>()) co_return Error(error->message);
    const auto* permissions = response->get<HelperResponse::Permissions>();
    if (!permissions) co_return Error("unexpected macOS helper capability response: " + response->debug());
    const PermissionState state = permissions->state;
    if (!state.screen_recording) {
        // A fresh helper process is what picks up a grant made in the meantime.
        TARQ_DEBUG(kTarget, "screen_recording not granted; killing helper so next probe picks up TCC changes");
        // Built from the connection just queried, not from the owner's record, so the process
        // ended is the one that gave this answer. It is ended only while a console user is still
        // signed in, and the state is returned either way.
        const HelperOwner record{user.name, user.uid, connection.impl().process};
        co_await runtime::spawn_blocking([&record, &owner] {
            if (platform::macos::console_user_uid()) forget_helper(record, owner);
        });
    }
    co_return state;
}

// Picks between reuse and launch, then asks. No console user is a failure in itself and leaves any
// recorded helper alone.
asio::awaitable<Result<PermissionState>> probe_permissions(const ProbeSettings& settings, DesktopHelperOwner& owner) {
    auto user = co_await runtime::spawn_blocking([] { return platform::macos::console_user_uid(); });
    if (!user) co_return Error(std::string(kNoConsoleUser));
    auto previous = owner.get();
    std::optional<DesktopHelperConnection> connection;
    // The console has passed to another user: the old user's helper is ended, and a new one is
    // launched without first trying the new user's socket.
    if (previous && previous->uid != user->uid) {
        co_await runtime::spawn_blocking([&previous, &owner] { forget_helper(*previous, owner); });
    } else {
        // The recorded helper, or one this user's session already runs (left by an earlier run of the daemon).
        auto reused = co_await connect_checked(user->uid);
        if (reused.ok()) {
            // Recorded even when a helper was already on record, since the process at the socket
            // may be a different one from last time.
            owner.set({user->name, user->uid, reused->impl().process});
            connection.emplace(std::move(*reused));
        } else if (previous) {
            // Gone or unusable: it must not live on beside the helper started next.
            co_await runtime::spawn_blocking([&previous, &owner] { forget_helper(*previous, owner); });
        }
    }
    if (!connection) {
        auto started = co_await start_and_connect(*user, settings, owner);
        if (!started.ok()) co_return std::move(started).error();
        connection.emplace(std::move(*started));
    }
    co_return co_await query_permissions(std::move(*connection), *user, settings, owner);
}

}  // namespace

asio::awaitable<RemoteDesktopCapabilities> probe_capabilities() {
    // The temporary settings live until the awaited probe has finished, which makes it sound to
    // pass them by reference.
    co_return co_await probe_capabilities(daemon_probe_settings());
}

// Turns every failure of the probe into capabilities that say why, so a caller sees an exception
// only for a cancellation or for something thrown below.
asio::awaitable<RemoteDesktopCapabilities> probe_capabilities(const ProbeSettings& settings) {
    auto& owner = settings.owner ? *settings.owner : desktop_helper_owner();
    auto state = co_await probe_permissions(settings, owner);
    if (!state.ok()) {
        // A probe cancelled midway (its session ended) learnt nothing about the helper: the cancellation goes on.
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        // A cancelled connect can come back as an ordinary error. Without this check it would be
        // logged and reported as an unavailable helper.
        if (cancelled(cancellation)) throw boost::system::system_error(asio::error::operation_aborted);
        // Every probe meets the same failure until something changes: say it once, bounded as the server is told
        // it (the failure may hold what the process at the helper socket answered).
        const std::string reason = text::bounded_escaped(state.error().chain_text(), text::kMaxForeignTextBytes);
        // The bounded text is also what is compared, so two failures that differ only beyond the
        // bound count as the same one.
        if (owner.note_failure(reason)) {
            TARQ_WARN(kTarget, "macOS desktop helper unavailable", {"reason", logging::display(reason)});
        } else {
            TARQ_DEBUG(kTarget, "macOS desktop helper still unavailable", {"reason", logging::display(reason)});
        }
        co_return unavailable_capabilities(state.error());
    }
    owner.note_success();
    co_return capabilities_from(*state);
}

namespace {

asio::awaitable<void> watch_capabilities(const CapabilitySender& send, const ProbeSettings& settings) {
    // The first result is only the baseline and is not sent; the first update goes out when a
    // later probe differs from it.
    auto baseline = co_await probe_capabilities(settings);
    for (;;) {
        co_await sleep_for(settings.watch_interval);
        auto next = co_await probe_capabilities(settings);
        // Only these three fields decide. Going from one display to two sends an update, and the
        // next probe that still finds two sends none.
        if (next.permissions_granted == baseline.permissions_granted &&
            next.capture_available == baseline.capture_available && next.display_count == baseline.display_count)
            continue;
        TARQ_INFO(kRunTarget, "macOS capabilities changed — sending CapabilitiesUpdate",
                  {"was_granted", next.permissions_granted}, {"capture_available", next.capture_available},
                  {"display_count", next.display_count});
        if (!co_await send(next)) co_return;  // the session is over
        // Replaced only after a successful send, so each comparison is against what was last sent,
        // or against the first probe.
        baseline = std::move(next);
    }
}

}  // namespace

// Takes both arguments by value because the coroutine outlives the call that starts it, and
// watch_capabilities only refers to them.
asio::awaitable<void> capabilities_watcher(CapabilitySender send, ProbeSettings settings) {
    // A cancellation unwinds whichever step it meets (a blocking step first runs to its end): that is how its
    // session stops it, not a failure.
    std::exception_ptr failure;
    try {
        co_await watch_capabilities(send, settings);
    } catch (...) {
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block, and the cancellation state has to be awaited.
        failure = std::current_exception();
    }
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    // After a cancellation any exception is dropped and the watcher ends normally; without one,
    // the failure goes on to whoever awaits it.
    if (failure && !cancelled(cancellation)) std::rethrow_exception(failure);
}

}  // namespace tarq::macos_helper
