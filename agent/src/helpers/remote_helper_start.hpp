// The daemon side of a console-session remote helper: the start tasks that launch one for a remote desktop session
// and wait for it to connect back over loopback and prove its one-shot token, the relays that carry the session's
// lines both ways, and the registration that makes the started helper the session's home.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/bounded_queue.hpp"
#include "common/line_stream.hpp"
#include "helpers/helper_tables.hpp"
#include "helpers/remote_helper.hpp"
#include "remote_desktop/session_state.hpp"
#include "tarq/server_message.hpp"

namespace tarq::remote_helper {

// How long the launched helper has to connect back, and each connection to present its token.
inline constexpr std::chrono::seconds kConnectBackTimeout{15};
inline constexpr std::chrono::seconds kAuthLineTimeout{15};
// The longest token line read: far above the 64-character token, far below what a stranger could make us hold.
inline constexpr size_t kMaxAuthLine = 1024;
// Connections waiting to present a token at once; a newer one pushes out the oldest whose bytes have all been read,
// so that strangers holding connections open cannot keep the helper from being heard, nor push it out once its
// token came in.
inline constexpr size_t kMaxUnprovenConnections = 8;
// The desktop state tracker of the WebCodecs and relay transports, and the forwarder's period.
inline constexpr uint32_t kDiagnosticsIntervalSecs = 2;
inline constexpr uint32_t kDiagnosticsReminderSecs = 10;

// What every start task is given by the dispatcher beside the request.
struct StartInputs {
    std::string device_id;
    run::OutboundSender outbound;
    std::shared_ptr<run::AdHocFlag> ad_hoc;
    std::shared_ptr<run::HelperTable> helpers;
    std::shared_ptr<run::PendingCloseTable> pending_closes;
    std::shared_ptr<run::PendingIceTable> pending_ice;
    // The session's starts, and this start's turn among them (given out by the dispatcher in request order).
    std::shared_ptr<run::StartTable> starts;
    uint64_t start_id = 0;
};

// Start tasks, one per session, each run to its end on its own. The request carries the values the helper is
// given (the dispatcher has already replaced a zero target size); its `operator_name` and capture backend are
// not passed on. Every outcome is a registration or a `remote_desktop_closed` report.
boost::asio::awaitable<void> start_webrtc_console_helper(StartInputs inputs, ServerMessage::RemoteDesktopRequest request);
boost::asio::awaitable<void> start_webcodecs_console_helper(StartInputs inputs,
                                                            ServerMessage::RemoteDesktopWebCodecsRequest request);
boost::asio::awaitable<void> start_relay_console_helper(StartInputs inputs,
                                                        ServerMessage::RemoteDesktopRelayRequest request);

// One authenticated loopback connection: the reader has already taken the token line and may hold bytes after it.
struct HelperConnection {
    explicit HelperConnection(boost::asio::ip::tcp::socket s) : socket(std::move(s)), lines(socket, kMaxAuthLine) {}
    boost::asio::ip::tcp::socket socket;
    line_stream::LineReader<boost::asio::ip::tcp::socket> lines;
};

// Set when the reader ends, waking the forwarder's wait. It owns the timer the forwarder waits on, and every use of
// that timer holds its lock, so a signal from any thread reaches the wait without touching another task's frame.
class ReaderEnd {
public:
    explicit ReaderEnd(const boost::asio::any_io_executor& ex) : timer_(ex) {}
    void signal();
    // Waits `interval`, or less when the reader ends meanwhile; true once it has ended.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration interval);

private:
    std::mutex mutex_;
    boost::asio::steady_timer timer_;
    bool ended_ = false;
};

// The reader's side of the end signal: signals when it goes, however the reader ends.
class ReaderEndNotifier {
public:
    explicit ReaderEndNotifier(std::shared_ptr<ReaderEnd> end) : end_(std::move(end)) {}
    ReaderEndNotifier(ReaderEndNotifier&&) noexcept = default;
    ReaderEndNotifier& operator=(ReaderEndNotifier&&) = delete;
    ~ReaderEndNotifier() {
        if (end_) end_->signal();
    }

private:
    std::shared_ptr<ReaderEnd> end_;
};

// Writes each queued message as one line until the channel is closed and drained or a write fails, then shuts the
// daemon's sending direction down.
boost::asio::awaitable<void> helper_writer_task(bounded_queue::Receiver<ServerMessage> channel,
                                                std::shared_ptr<HelperConnection> connection);

struct ReaderInputs {
    std::string device_id;
    std::string session_id;
    std::shared_ptr<HelperConnection> connection;
    run::OutboundSender outbound;
    std::shared_ptr<run::AdHocFlag> ad_hoc;
    std::string_view end_text;
    // Shared with the helper's handle: the reader marks the session's close there before it sends it, and stops
    // reporting anything once the helper has been replaced.
    std::shared_ptr<HelperFate> fate;
    // WebCodecs and relay only.
    std::shared_ptr<session_state::SharedDesktopState> desktop_state;
    std::optional<ReaderEndNotifier> end_signal;
};

// Forwards the helper's messages of its own session to the server, with the daemon's device id; reports the session
// closed when the helper goes away without saying so. The session's close is the last of it the server gets: what
// the helper sends afterwards is dropped, and a replaced helper's messages and end are not reported at all.
boost::asio::awaitable<void> helper_reader_task(ReaderInputs inputs);

// Every 2 s, the console's desktop state turned into `remote_desktop_diagnostic` notices, until the reader ends.
boost::asio::awaitable<void> helper_diagnostics_forwarder(std::string device_id, std::string session_id,
                                                          std::shared_ptr<session_state::DesktopStateTracker> tracker,
                                                          std::shared_ptr<ReaderEnd> end, run::OutboundSender outbound);

// The helper serving `session_id` taken out of the table (the caller holds its lock) and marked replaced, so that its
// reader reports neither what it still sends nor its end; none when no helper serves the session.
std::optional<HelperHandle> take_for_replacement(run::HelperTable& helpers, const std::string& session_id);

// Whether `start_id` is the latest start of `session_id` (the caller holds the helper table's lock, then this one's).
bool latest_start(const run::SessionStarts& starts, const std::string& session_id, uint64_t start_id);

// Lets a handle go on the blocking pool: the last share of a helper's process kills and reaps it.
boost::asio::awaitable<void> drop_handle(HelperHandle handle);

// The ad-hoc notice at the end of a helper session, when the flag is set.
void note_helper_session_end(const run::AdHocFlag& ad_hoc, std::string_view reason);

}  // namespace tarq::remote_helper

namespace tarq::run {

// Ends a started helper's waiting period: forwards a close that arrived meanwhile (and lets the helper go), or enters
// the helper in the table and replays the candidates held back for it, in order, before any newer one reaches it.
// A helper whose reader has already queued the session's close (its handle's fate) is not entered: the outbound
// pump may have passed that close before the entry existed, and nothing would remove it. A helper already entered
// for the same session is replaced: it is marked so, dropped (which ends it), and reports nothing more. A start
// that a newer request for the session overtook (`start_id` is no longer the latest) takes none of the held
// messages and is ended the same way: the newest start's helper is the one that serves the session.
boost::asio::awaitable<void> register_started_helper(remote_helper::HelperHandle handle, std::string session_id,
                                                     std::shared_ptr<HelperTable> helpers,
                                                     std::shared_ptr<PendingCloseTable> pending_closes,
                                                     std::shared_ptr<PendingIceTable> pending_ice,
                                                     std::shared_ptr<StartTable> starts, uint64_t start_id);

}  // namespace tarq::run
