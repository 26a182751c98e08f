#include "helpers/remote_helper_start.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <openssl/crypto.h>
#include <type_traits>
#include <variant>

#include "common/text.hpp"
#include "logging/logging.hpp"
#include "common/crashlog.hpp"
#include "common/final_report.hpp"
#include "common/runtime.hpp"
#include "tarq/wire/describe.hpp"
#include "helpers/remote_helper_state.hpp"

namespace tarq::remote_helper {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using logging::display;

constexpr std::string_view kRunTarget = "tarq_agent::run";

constexpr std::string_view kInvalidToken = "helper sent an invalid auth token";
constexpr std::string_view kAuthTimedOut = "helper did not authenticate in time";
constexpr std::string_view kClosedBeforeAuth = "helper closed before authenticating";
constexpr std::string_view kExitedUnannounced = "helper closed its connection (process likely exited or crashed)";
constexpr std::string_view kLostConnection = "lost connection to helper (socket read error)";
constexpr std::string_view kExitedBeforeProof = "helper process exited before proving its token";

// How often a start looks whether the launched helper has ended while it waits for the token.
constexpr std::chrono::milliseconds kExitCheckInterval{100};

// Outcomes of one start, in the queue the accepted connections report to.
constexpr size_t kAuthOutcomeCapacity = 16;

void report_task_end(std::exception_ptr failure) {
    if (failure) crashlog::report_caught(failure);
}

// The kinds a helper session sends: its desktop session's messages and the file service's results. Each names a
// session, and the daemon puts its own device id in.
template <class K>
constexpr bool kHelperMayPass =
    std::is_same_v<K, AgentMessage::RemoteDesktopOffer> || std::is_same_v<K, AgentMessage::RemoteDesktopAnswer> ||
    std::is_same_v<K, AgentMessage::RemoteDesktopIce> || std::is_same_v<K, AgentMessage::RemoteDesktopClosed> ||
    std::is_same_v<K, AgentMessage::RemoteDesktopFrame> || std::is_same_v<K, AgentMessage::RemoteDesktopVideoChunk> ||
    std::is_same_v<K, AgentMessage::RemoteDesktopDisplays> ||
    std::is_same_v<K, AgentMessage::RemoteDesktopDiagnostic> || std::is_same_v<K, AgentMessage::RemoteClipboard> ||
    std::is_same_v<K, AgentMessage::FileTransferResult> || std::is_same_v<K, AgentMessage::FileDownloadResult> ||
    std::is_same_v<K, AgentMessage::RemoteFsRootsResult> || std::is_same_v<K, AgentMessage::RemoteFsListResult> ||
    std::is_same_v<K, AgentMessage::RemoteFsMkdirResult>;

struct MessageIds {
    std::string* device_id;
    const std::string* session_id;
};

std::optional<MessageIds> helper_message_ids(AgentMessage& message) {
    return std::visit(
        [](auto& kind) -> std::optional<MessageIds> {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (kHelperMayPass<K>) {
                return MessageIds{&kind.device_id, &kind.session_id};
            } else {
                return std::nullopt;
            }
        },
        message.kind);
}

// The same length and the same bytes, in a time that does not depend on where they differ.
bool token_matches(std::string_view presented, const std::string& token) {
    return presented.size() == token.size() && CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

// --- Waiting for the helper to connect back and prove its token ----------------------------------------------------

struct AuthOutcome {
    std::shared_ptr<HelperConnection> proven;  // set: this connection presented the token
    std::optional<Error> failure;              // otherwise why this connection (or the accepting) failed
    int rank = 0;                              // which failure is reported when nobody proves the token
    bool final = false;                        // the launched helper is gone: no connection can prove it any more
};

// Failures in the order of what they say about the helper: a wrong token is the strongest sign.
constexpr int kRankClosed = 0, kRankReadError = 1, kRankTimedOut = 2, kRankWrongToken = 3;

// The connections still presenting a token, all on the start task's strand.
struct AuthRace {
    std::string token;
    std::deque<std::weak_ptr<HelperConnection>> unproven;
    bool accepting_over = false;  // the accepting has ended (deadline, failure or the start's end)
    bool settled = false;         // the start has its answer

    // Whether a connection may still come or prove the token.
    bool open() {
        if (settled) return false;
        if (!accepting_over) return true;
        return std::any_of(unproven.begin(), unproven.end(), [](const auto& w) { return !w.expired(); });
    }

    // Makes room for a newcomer when the list is full: the oldest connection whose bytes have all been read goes.
    // One with bytes still waiting in its socket may be the helper's token on its way (it is read on this strand
    // only), so it stays; when every one has bytes waiting, the newcomer goes instead. False: it went.
    bool track(const std::shared_ptr<HelperConnection>& connection) {
        std::erase_if(unproven, [](const auto& w) { return w.expired(); });
        if (unproven.size() >= kMaxUnprovenConnections) {
            auto quiet = std::find_if(unproven.begin(), unproven.end(), [](const auto& w) {
                auto c = w.lock();
                return c && !bytes_waiting(*c);
            });
            if (quiet == unproven.end()) {
                close(*connection);
                return false;
            }
            if (auto oldest = quiet->lock()) close(*oldest);
            unproven.erase(quiet);
        }
        unproven.push_back(connection);
        return true;
    }
    // A connection that proved the token leaves the list at once: no newcomer can push it out any more.
    void proven(const std::shared_ptr<HelperConnection>& connection) {
        std::erase_if(unproven, [&](const auto& w) { return w.expired() || w.lock() == connection; });
    }
    void close_all_but(const std::shared_ptr<HelperConnection>& winner) {
        for (auto& w : unproven)
            if (auto c = w.lock(); c && c != winner) close(*c);
        unproven.clear();
    }
    static bool bytes_waiting(HelperConnection& c) {
        boost::system::error_code ec;
        return c.socket.available(ec) > 0 && !ec;
    }
    static void close(HelperConnection& c) {
        boost::system::error_code ignored;
        c.socket.close(ignored);
    }
};

// The token line is read on the strand itself (the bytes stay in the socket until then), and its deadline closes
// the connection instead of racing the read: from the read to the check and the leaving of the unproven list
// nothing else runs, so a connection whose token came in is never taken for a stranger's.
asio::awaitable<void> authenticate(std::shared_ptr<HelperConnection> connection, std::shared_ptr<AuthRace> race,
                                   bounded_queue::Sender<AuthOutcome> report) {
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer deadline(co_await asio::this_coro::executor, kAuthLineTimeout);
    deadline.async_wait([weak = std::weak_ptr<HelperConnection>(connection), timed_out](boost::system::error_code ec) {
        if (ec) return;
        *timed_out = true;
        if (auto c = weak.lock()) AuthRace::close(*c);
    });
    connection->lines.read_when_ready(true);
    auto reading = connection->lines.next();
    auto line = co_await std::move(reading);
    AuthOutcome result;
    if (*timed_out) {
        result.failure = Error(std::string(kAuthTimedOut));
        result.rank = kRankTimedOut;
    } else if (!line.ok()) {
        result.failure = std::move(line).error().context("reading helper auth line");
        result.rank = kRankReadError;
    } else if (!*line) {
        result.failure = Error(std::string(kClosedBeforeAuth));
        result.rank = kRankClosed;
    } else if (token_matches(text::trim(**line), race->token)) {
        race->proven(connection);
        connection->lines.read_when_ready(false);
        result.proven = connection;
    } else {
        result.failure = Error(std::string(kInvalidToken));
        result.rank = kRankWrongToken;
    }
    deadline.cancel();
    connection.reset();  // a failed connection closes here, not when the start ends
    auto sending = report.send(std::move(result));
    (void)co_await std::move(sending);
}

// Accepts until the deadline; every connection gets its own token wait beside the others, so that a stranger who
// connects first cannot keep the helper out.
asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<AuthRace> race,
                                         asio::steady_timer::time_point deadline,
                                         bounded_queue::Sender<AuthOutcome> report) {
    auto ex = co_await asio::this_coro::executor;
    struct Over {
        AuthRace& race;
        ~Over() { race.accepting_over = true; }
    } over{*race};
    for (;;) {
        asio::steady_timer timer(ex, deadline);
        auto accepting = acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto either = std::move(accepting) || std::move(waiting);
        auto outcome = co_await std::move(either);
        if (outcome.index() == 1) co_return;
        auto& accepted = std::get<0>(outcome);
        const boost::system::error_code ec = std::get<0>(accepted);
        if (ec == asio::error::operation_aborted) co_return;  // the start is over
        if (ec) {
            AuthOutcome failed{nullptr, line_stream::socket_error(ec).context("accepting helper connection"),
                               kRankReadError};
            auto sending = report.send(std::move(failed));
            (void)co_await std::move(sending);
            co_return;
        }
        auto connection = std::make_shared<HelperConnection>(std::move(std::get<1>(accepted)));
        if (race->track(connection))
            asio::co_spawn(ex, authenticate(std::move(connection), race, report), report_task_end);
    }
}

// Looks at the launched helper while connections may still prove the token: once the process has ended, no
// stranger's connection or wrong token is worth waiting for any longer. It holds no share of the process: the
// start's own share stays the last, so a failed start still ends the helper itself.
asio::awaitable<void> watch_launched_helper(std::weak_ptr<helper_process::HelperProcessHandle> launched,
                                            std::shared_ptr<AuthRace> race, bounded_queue::Sender<AuthOutcome> report) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (race->open()) {
        std::optional<std::string> ended;
        if (auto process = launched.lock()) ended = process->exit_status();
        if (ended) {
            AuthOutcome exited{nullptr, Error(std::move(*ended)).context(std::string(kExitedBeforeProof)), 0, true};
            auto sending = report.send(std::move(exited));
            (void)co_await std::move(sending);
            co_return;
        }
        timer.expires_after(kExitCheckInterval);
        auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(waiting);
    }
}

// The connection that proved the token, or why none did.
asio::awaitable<Result<std::shared_ptr<HelperConnection>>> wait_for_proof(std::shared_ptr<tcp::acceptor> acceptor,
                                                                          std::string token,
                                                                          const helper_process::SharedHelperProcess& process) {
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<AuthRace>();
    race->token = std::move(token);
    auto queue = bounded_queue::make<AuthOutcome>(kAuthOutcomeCapacity);
    bounded_queue::Receiver<AuthOutcome> outcomes = std::move(queue.second);
    const auto deadline = asio::steady_timer::clock_type::now() + kConnectBackTimeout;
    asio::co_spawn(ex, watch_launched_helper(process, race, queue.first), report_task_end);
    asio::co_spawn(ex, accept_connections(acceptor, race, deadline, std::move(queue.first)), report_task_end);
    std::optional<AuthOutcome> strongest;
    std::shared_ptr<HelperConnection> proven;
    for (;;) {
        // Ends when the accepting and every token wait are over: each holds a sender.
        auto receiving = outcomes.receive();
        std::optional<AuthOutcome> outcome = co_await std::move(receiving);
        if (!outcome) break;
        if (outcome->proven) {
            proven = std::move(outcome->proven);
            break;
        }
        if (outcome->final) {
            strongest = std::move(outcome);
            break;
        }
        if (!strongest || outcome->rank >= strongest->rank) strongest = std::move(outcome);
    }
    race->settled = true;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    race->close_all_but(proven);
    outcomes.close();
    if (proven) co_return proven;
    if (strongest) co_return std::move(*strongest->failure);
    co_return Error("helper did not connect back within " + std::to_string(kConnectBackTimeout.count()) + "s");
}

// --- The start sequence ----------------------------------------------------------------------------------------------

enum class Transport { webrtc, webcodecs, relay };

std::string_view end_text(Transport t) {
    switch (t) {
        case Transport::webrtc: return "WebRTC helper ended";
        case Transport::webcodecs: return "WebCodecs helper ended";
        case Transport::relay: return "relay helper ended";
    }
    return "helper ended";
}

}  // namespace

std::optional<HelperHandle> take_for_replacement(run::HelperTable& helpers, const std::string& session_id) {
    auto it = helpers.map.find(session_id);
    if (it == helpers.map.end()) return std::nullopt;
    HelperHandle earlier = std::move(it->second);
    helpers.map.erase(it);
    if (earlier.fate) earlier.fate->replaced.store(true);
    return earlier;
}

bool latest_start(const run::SessionStarts& starts, const std::string& session_id, uint64_t start_id) {
    auto it = starts.latest.find(session_id);
    return it != starts.latest.end() && it->second == start_id;
}

asio::awaitable<void> drop_handle(HelperHandle handle) {
    auto dropping = runtime::spawn_blocking([&handle] { handle = HelperHandle{}; });
    co_await std::move(dropping);
}

namespace {

asio::awaitable<void> drop_process(helper_process::SharedHelperProcess& process) {
    // The last share kills and reaps: a wait that belongs on the blocking pool.
    auto dropping = runtime::spawn_blocking([&process] { process.reset(); });
    co_await std::move(dropping);
}

asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> open_listener() {
    auto acceptor = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
    acceptor->open(local.protocol(), ec);
    if (!ec) acceptor->bind(local, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return line_stream::socket_error(ec).context("binding helper loopback listener");
    co_return acceptor;
}

// Listener, token, launch, proof, request line, relays: the started helper's handle, or why it did not start.
asio::awaitable<Result<HelperHandle>> start_sequence(const StartInputs& in, const std::string& session_id,
                                                     const ServerMessage& request, Transport transport) {
    auto ex = co_await asio::this_coro::executor;
    auto listening = open_listener();
    auto listener = co_await std::move(listening);
    if (!listener.ok()) co_return std::move(listener).error();
    std::shared_ptr<tcp::acceptor> acceptor = std::move(listener).value();
    boost::system::error_code ec;
    const uint16_t port = acceptor->local_endpoint(ec).port();
    if (ec) co_return line_stream::socket_error(ec);

    auto token = helper_process::make_helper_token();
    if (!token.ok()) co_return std::move(token).error();
    auto spawning = helper_process::spawn_helper_process(port, in.device_id, *token);
    auto spawned = co_await std::move(spawning);
    if (!spawned.ok()) co_return std::move(spawned).error().context("spawning remote-desktop helper process");
    helper_process::SharedHelperProcess process(std::move(spawned).value());

    auto proving = wait_for_proof(acceptor, std::move(*token), process);
    auto proof = co_await std::move(proving);
    if (!proof.ok()) {
        co_await drop_process(process);
        co_return std::move(proof).error();
    }
    std::shared_ptr<HelperConnection> connection = std::move(proof).value();
    connection->lines.set_max_line(kMaxHelperLine);

    std::string line;
    line.reserve(AgentMessage::initial_buffer_size);
    Status encoded = request.serialize(line);
    Status sent = encoded;
    if (encoded.ok()) {
        auto writing = line_stream::write_line(connection->socket, std::move(line));
        sent = co_await std::move(writing);
        if (!sent.ok()) sent = std::move(sent).error().context("sending request to helper");
    }
    if (!sent.ok()) {
        connection.reset();
        co_await drop_process(process);
        co_return std::move(sent).error();
    }

    auto fate = std::make_shared<HelperFate>();
    ReaderInputs reader{in.device_id, session_id, connection, in.outbound, in.ad_hoc, end_text(transport),
                        fate,         nullptr,    std::nullopt};
    if (transport != Transport::webrtc) {
        auto tracker = std::make_shared<session_state::DesktopStateTracker>(kDiagnosticsIntervalSecs,
                                                                            kDiagnosticsReminderSecs);
        auto end = std::make_shared<ReaderEnd>(ex);
        reader.desktop_state = tracker->shared_state();
        reader.end_signal.emplace(end);
        asio::co_spawn(ex, helper_diagnostics_forwarder(in.device_id, session_id, std::move(tracker), end, in.outbound),
                       report_task_end);
    }
    auto channel = bounded_queue::make<ServerMessage>(kHelperChannelCapacity);
    asio::co_spawn(ex, helper_writer_task(std::move(channel.second), connection), report_task_end);
    asio::co_spawn(ex, helper_reader_task(std::move(reader)), report_task_end);
    co_return HelperHandle{std::move(channel.first), std::move(process), std::move(fate)};
}

struct Forgotten {
    bool overtaken = false;  // a newer request's start owns the session: nothing of it is this start's to touch
    std::optional<HelperHandle> earlier;
};

// Held-back closes and candidates of a session that will not start are of no use to a later start of the same id.
// A helper still running the session from an earlier request goes too, silently: the failure's report is the
// session's one close, and nothing of the session may follow it.
asio::awaitable<Forgotten> forget_session(const StartInputs& in, const std::string& session_id) {
    auto guard = co_await in.helpers->mutex.lock();
    {
        auto locking = in.starts->mutex.lock();
        auto starts_guard = co_await std::move(locking);
        if (!latest_start(in.starts->map, session_id, in.start_id)) co_return Forgotten{true, std::nullopt};
        in.starts->map.latest.erase(session_id);
    }
    Forgotten out{false, take_for_replacement(*in.helpers, session_id)};
    {
        auto locking = in.pending_closes->mutex.lock();
        auto close_guard = co_await std::move(locking);
        (void)in.pending_closes->map.take(session_id);
    }
    auto locking = in.pending_ice->mutex.lock();
    auto ice_guard = co_await std::move(locking);
    (void)in.pending_ice->map.take(session_id);
    co_return out;
}

asio::awaitable<void> report_start_failure(StartInputs& in, const std::string& session_id, const Error& error,
                                           Transport transport) {
    switch (transport) {
        case Transport::webrtc:
            TARQ_ERROR(kRunTarget, "console-session helper failed to start", {"error", display(error.outermost())});
            break;
        case Transport::webcodecs:
            TARQ_ERROR(kRunTarget, "console-session WebCodecs helper failed to start",
                       {"session_id", display(session_id)}, {"error", error});
            break;
        case Transport::relay:
            TARQ_ERROR(kRunTarget, "console-session relay helper failed to start",
                       {"error", display(error.outermost())});
            break;
    }
    auto forgetting = forget_session(in, session_id);
    Forgotten forgotten = co_await std::move(forgetting);
    if (forgotten.overtaken) {
        TARQ_DEBUG(kTarget, "a newer request for the session overtook the failed start; reporting nothing",
                   {"session_id", display(session_id)});
        co_return;
    }
    if (auto& earlier = forgotten.earlier) {
        TARQ_INFO(kTarget, "a failed new request ends the session's running helper",
                  {"session_id", display(session_id)});
        auto dropping = drop_handle(std::move(*earlier));
        co_await std::move(dropping);
    }
    AgentMessage closed{AgentMessage::RemoteDesktopClosed{in.device_id, session_id, CloseReason::AgentClosed,
                                                          error.chain_text(), Envelope{}}};
    auto sending = in.outbound.send(std::move(closed));
    (void)co_await std::move(sending);
}

// What a start owes until it has a started helper: the session's one close, with why the helper did not start.
struct StartEnd {
    StartInputs in;
    std::string session_id;
    Transport transport = Transport::webrtc;
    std::optional<Error> failure;  // none: the start's frame went before its outcome was known
};

constexpr std::string_view kStartEndedUnfinished = "helper start ended before its outcome was known";

asio::awaitable<void> report_start_end(StartEnd end) {
    const Error error = end.failure ? std::move(*end.failure) : Error(std::string(kStartEndedUnfinished));
    auto reporting = report_start_failure(end.in, end.session_id, error, end.transport);
    co_await std::move(reporting);
}

template <class Request>
asio::awaitable<void> run_start(StartInputs in, Request request, Transport transport) {
    request.operator_name.reset();
    request.linux_capture_backend = LinuxCaptureBackend::Auto;
    const std::string session_id = request.session_id;
    if (transport == Transport::webcodecs)
        TARQ_DEBUG(kRunTarget, "spawning WebCodecs console-session helper", {"session_id", display(session_id)});
    const ServerMessage line{std::move(request)};
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    runtime::FinalReport<StartEnd> end(ex, StartEnd{in, session_id, transport}, report_start_end);
    auto starting = start_sequence(in, session_id, line, transport);
    auto started = co_await std::move(starting);
    if (!started.ok()) {
        end->failure = std::move(started).error();
        co_return;
    }
    // From here the helper's reader reports the session's end.
    end.dismiss();
    if (transport == Transport::webcodecs)
        TARQ_INFO(kRunTarget, "WebCodecs console-session helper started", {"session_id", display(session_id)});
    auto registering =
        run::register_started_helper(std::move(started).value(), session_id, std::move(in.helpers),
                                     std::move(in.pending_closes), std::move(in.pending_ice), std::move(in.starts),
                                     in.start_id);
    co_await std::move(registering);
}

}  // namespace

asio::awaitable<void> start_webrtc_console_helper(StartInputs inputs, ServerMessage::RemoteDesktopRequest request) {
    return run_start(std::move(inputs), std::move(request), Transport::webrtc);
}

asio::awaitable<void> start_webcodecs_console_helper(StartInputs inputs,
                                                     ServerMessage::RemoteDesktopWebCodecsRequest request) {
    return run_start(std::move(inputs), std::move(request), Transport::webcodecs);
}

asio::awaitable<void> start_relay_console_helper(StartInputs inputs, ServerMessage::RemoteDesktopRelayRequest request) {
    return run_start(std::move(inputs), std::move(request), Transport::relay);
}

// --- Relays ----------------------------------------------------------------------------------------------------------

asio::awaitable<void> helper_writer_task(bounded_queue::Receiver<ServerMessage> channel,
                                         std::shared_ptr<HelperConnection> connection) {
    for (;;) {
        auto receiving = channel.receive();
        std::optional<ServerMessage> next = co_await std::move(receiving);
        if (!next) break;
        std::string line;
        line.reserve(AgentMessage::initial_buffer_size);
        if (!next->serialize(line).ok()) continue;
        auto writing = line_stream::write_line(connection->socket, std::move(line));
        Status written = co_await std::move(writing);
        if (!written.ok()) break;
    }
    channel.close();
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

namespace {

// The diagnostics a helper reports for the daemon's log only; true when `d` was one of them (or is held back).
bool kept_local(const AgentMessage::RemoteDesktopDiagnostic& d, const ReaderInputs& in) {
    if (d.code == "input_failed" || d.code == "input_dispatched") {
        TARQ_INFO(kTarget, "helper SendInput result", {"session_id", display(in.session_id)}, {"code", display(d.code)},
                  {"severity", display(d.severity)}, {"message", display(d.message)});
        return true;
    }
    if (d.code == "desktop_probe") {
        TARQ_INFO(kTarget, "helper input-thread desktop probe", {"session_id", display(in.session_id)},
                  {"message", display(d.message)});
        return true;
    }
    if (d.code == "capture_dark_frames" && in.desktop_state) {
        const auto state = in.desktop_state->get();
        if (state != session_state::DesktopState::Interactive) {
            TARQ_DEBUG(kTarget, "suppressing capture_dark_frames: session state explains black frames",
                       {"session_id", display(in.session_id)},
                       {"state", display(std::string(session_state::debug_name(state)))});
            return true;
        }
    }
    return false;
}

// Whether the helper may send `message`: one of its kinds, for its own session. The daemon's device id goes in.
// Nothing of the message itself is logged: it may hold clipboard text or file data.
bool admit(AgentMessage& message, const ReaderInputs& in) {
    auto ids = helper_message_ids(message);
    if (!ids) {
        TARQ_WARN(kTarget, "dropping helper message: kind not sent by a helper session",
                  {"session_id", display(in.session_id)}, {"kind", display(std::string(message.tag()))});
        return false;
    }
    if (*ids->session_id != in.session_id) {
        TARQ_WARN(kTarget, "dropping helper message: not for the helper's session",
                  {"session_id", display(in.session_id)}, {"kind", display(std::string(message.tag()))});
        return false;
    }
    *ids->device_id = in.device_id;
    return true;
}

// What the reader owes the server when it ends, however it ends: the session's close when the helper went without
// sending one (unless the helper was replaced, or the server session is over), and the ad-hoc notice.
struct HelperGone {
    std::string device_id;
    std::string session_id;
    run::OutboundSender outbound;
    std::shared_ptr<run::AdHocFlag> ad_hoc;
    std::string_view end_text;
    std::shared_ptr<HelperFate> fate;
    std::string_view exit_reason = kExitedUnannounced;
    bool close_seen = false;
    bool server_gone = false;
};

asio::awaitable<void> report_helper_gone(HelperGone end) {
    TARQ_DEBUG(kTarget, "helper connection ended", {"session_id", display(end.session_id)});
    if (end.server_gone) co_return;
    if (end.fate->replaced.load()) {
        // Its end was expected: the session goes on in the helper that replaced it.
        TARQ_DEBUG(kTarget, "replaced helper ended", {"session_id", display(end.session_id)});
        co_return;
    }
    if (!end.close_seen) {
        TARQ_WARN(kTarget, "helper exited without closing the session; synthesizing close",
                  {"session_id", display(end.session_id)}, {"exit_reason", display(std::string(end.exit_reason))});
        AgentMessage closed{AgentMessage::RemoteDesktopClosed{
            end.device_id, end.session_id, CloseReason::AgentClosed,
            "helper process exited without sending a close message (" + std::string(end.exit_reason) + ")",
            Envelope{}}};
        end.fate->close_queued.store(true);
        auto sending = end.outbound.send(std::move(closed));
        (void)co_await std::move(sending);
    }
    note_helper_session_end(*end.ad_hoc, end.end_text);
}

}  // namespace

asio::awaitable<void> helper_reader_task(ReaderInputs in) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    runtime::FinalReport<HelperGone> end(
        ex, HelperGone{in.device_id, in.session_id, in.outbound, in.ad_hoc, in.end_text, in.fate}, report_helper_gone);
    bool dropping_after_close = false;
    for (;;) {
        auto reading = in.connection->lines.next();
        auto line = co_await std::move(reading);
        if (!line.ok()) {
            TARQ_WARN(kTarget, "error reading from helper socket", {"session_id", display(in.session_id)},
                      {"error", line.error()});
            end->exit_reason = kLostConnection;
            break;
        }
        if (!*line) break;
        if (in.fate->replaced.load()) break;
        const std::string_view text = text::trim(**line);
        if (text.empty()) continue;
        auto parsed = AgentMessage::deserialize(text);
        if (!parsed.ok()) {
            // The reader's error can quote the line's strings, so only its size is told.
            TARQ_WARN(kTarget, "helper sent an unparseable line", {"session_id", display(in.session_id)},
                      {"bytes", static_cast<uint64_t>(text.size())});
            continue;
        }
        AgentMessage message = std::move(parsed).value();
        if (!admit(message, in)) continue;
        if (end->close_seen) {
            // The server has the session's end: a picture or answer still on its way from the helper would
            // reach it after that.
            if (!dropping_after_close)
                TARQ_DEBUG(kTarget, "dropping helper messages sent after the session's close",
                           {"session_id", display(in.session_id)}, {"kind", display(std::string(message.tag()))});
            dropping_after_close = true;
            continue;
        }
        if (const auto* d = message.get<AgentMessage::RemoteDesktopDiagnostic>(); d && kept_local(*d, in)) continue;
        if (message.get<AgentMessage::RemoteDesktopClosed>()) {
            end->close_seen = true;
            in.fate->close_queued.store(true);
        }
        auto sending = in.outbound.send(std::move(message));
        auto sent = co_await std::move(sending);
        if (!sent.ok()) {
            end->server_gone = true;
            break;
        }
    }
    // The connection is done with; the writer keeps its own share until its channel closes.
    in.connection.reset();
}

asio::awaitable<void> helper_diagnostics_forwarder(std::string device_id, std::string session_id,
                                                   std::shared_ptr<session_state::DesktopStateTracker> tracker,
                                                   std::shared_ptr<ReaderEnd> end, run::OutboundSender outbound) {
    for (;;) {
        auto waiting = end->wait(std::chrono::seconds(kDiagnosticsIntervalSecs));
        const bool ended = co_await std::move(waiting);
        if (ended) break;
        // This platform always reports the console as interactive.
        for (const auto& notice : tracker->observe(session_state::DesktopState::Interactive)) {
            AgentMessage diagnostic{AgentMessage::RemoteDesktopDiagnostic{
                device_id, session_id, std::string(notice.code), std::string(notice.level),
                std::string(notice.message), Envelope{}}};
            auto sending = outbound.send(std::move(diagnostic));
            auto sent = co_await std::move(sending);
            if (!sent.ok()) co_return;
        }
    }
}

void ReaderEnd::signal() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    timer_.cancel();
}

asio::awaitable<bool> ReaderEnd::wait(std::chrono::steady_clock::duration interval) {
    const auto token = asio::as_tuple(asio::use_awaitable);  // a cancelled wait is an answer, not an error
    // Captures by reference only: g++ 12 may destroy a temporary of a co_await expression twice.
    (void)co_await asio::async_initiate<decltype(token)&, void(boost::system::error_code)>(
        [this, &interval](auto handler) {
            std::lock_guard lock(mutex_);
            // Ended already: the wait completes at once instead of missing the signal that came before it.
            if (ended_) {
                timer_.expires_at(asio::steady_timer::time_point::min());
            } else {
                timer_.expires_after(interval);
            }
            timer_.async_wait(std::move(handler));
        },
        token);
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        ended = ended_;
    }
    co_return ended;
}

void note_helper_session_end(const run::AdHocFlag& ad_hoc, std::string_view reason) {
    if (!ad_hoc.load(std::memory_order_relaxed)) return;
    TARQ_INFO(kTarget,
              "ad-hoc helper session ended; agent stays installed until the end user ends the support session from "
              "the banner",
              {"reason", display(std::string(reason))});
}

}  // namespace tarq::remote_helper

namespace tarq::run {
namespace {

namespace asio = boost::asio;
using logging::display;
using remote_helper::kRunTarget;

ServerMessage ice_message(const std::string& session_id, BufferedIceCandidate c) {
    return ServerMessage{ServerMessage::RemoteDesktopIce{session_id, std::move(c.candidate), std::move(c.sdp_mid),
                                                         c.sdp_m_line_index}};
}

}  // namespace

asio::awaitable<void> register_started_helper(remote_helper::HelperHandle handle, std::string session_id,
                                              std::shared_ptr<HelperTable> helpers,
                                              std::shared_ptr<PendingCloseTable> pending_closes,
                                              std::shared_ptr<PendingIceTable> pending_ice,
                                              std::shared_ptr<StartTable> starts, uint64_t start_id) {
    if (!handle.process || !handle.fate) {
        TARQ_ERROR(kRunTarget, "HelperHandle always carries a HelperProcessHandle", {"session_id", display(session_id)});
        co_return;
    }
    // The dispatcher looks a session up in the helper table and holds its close or candidate back under that same
    // lock, so taking the pending entries and entering the helper under it leaves nothing behind. Candidates go
    // into the channel before the entry exists (the dispatcher cannot reach the channel before), as far as it has
    // room; for the rest the lock is let go while they wait, and the pending tables are looked at again.
    bool gone = false;  // the session ended on its own before it could be registered
    bool overtaken = false;  // a newer request's start will serve the session
    std::optional<remote_helper::HelperHandle> replaced;  // the helper this one takes the session over from
    for (;;) {
        std::optional<CloseReason> close;
        std::vector<BufferedIceCandidate> candidates;
        {
            auto locking = helpers->mutex.lock();
            auto guard = co_await std::move(locking);
            {
                auto turning = starts->mutex.lock();
                auto starts_guard = co_await std::move(turning);
                overtaken = !remote_helper::latest_start(starts->map, session_id, start_id);
            }
            if (overtaken) break;
            {
                auto closing = pending_closes->mutex.lock();
                auto close_guard = co_await std::move(closing);
                close = pending_closes->map.take(session_id);
            }
            {
                auto taking = pending_ice->mutex.lock();
                auto ice_guard = co_await std::move(taking);
                candidates = pending_ice->map.take(session_id);
            }
            if (close) {
                // The session is over: a later request for its id is a new session.
                auto turning = starts->mutex.lock();
                auto starts_guard = co_await std::move(turning);
                starts->map.latest.erase(session_id);
            } else {
                if (!candidates.empty())
                    TARQ_INFO(kRunTarget, "replaying ICE candidates buffered while helper was starting",
                              {"session_id", display(session_id)}, {"count", static_cast<uint64_t>(candidates.size())});
                size_t replayed = 0;
                for (; replayed < candidates.size(); ++replayed) {
                    auto tried = handle.sender.try_send(ice_message(session_id, candidates[replayed]));
                    if (!tried.ok() && !handle.sender.is_closed()) break;  // full: a closed channel drops it
                }
                if (replayed == candidates.size()) {
                    // The reader runs on this task's strand: it cannot queue the close between look and insert.
                    // Either way an earlier helper of the session has been replaced: the new one's close, if
                    // any, is the session's.
                    {
                        auto turning = starts->mutex.lock();
                        auto starts_guard = co_await std::move(turning);
                        starts->map.latest.erase(session_id);
                    }
                    replaced = remote_helper::take_for_replacement(*helpers, session_id);
                    if (handle.fate->close_queued.load()) {
                        TARQ_DEBUG(kRunTarget, "helper ended its session before registration; not registering",
                                   {"session_id", display(session_id)});
                        gone = true;
                    } else {
                        helpers->map.emplace(session_id, remote_helper::HelperHandle{handle.sender, handle.process,
                                                                                     handle.fate});
                    }
                    break;
                }
                candidates.erase(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(replayed));
            }
        }
        if (close) {
            TARQ_INFO(kRunTarget, "helper finished starting after close request; forwarding pending close",
                      {"session_id", display(session_id)},
                      {"reason", display(std::string(wire::debug_name(*close)))});
            auto sending = handle.sender.send(ServerMessage{ServerMessage::RemoteDesktopClose{session_id, *close, false}});
            (void)co_await std::move(sending);
            asio::any_io_executor ex = co_await asio::this_coro::executor;
            helper_process::schedule_kill(ex, std::move(handle.process), helper_process::kHelperKillDelay);
            co_return;
        }
        // The channel is full: wait for room with nothing locked, in order, then look again.
        for (auto& c : candidates) {
            auto sending = handle.sender.send(ice_message(session_id, std::move(c)));
            (void)co_await std::move(sending);
        }
    }
    if (overtaken) {
        TARQ_INFO(kRunTarget, "a newer request for the session overtook this start; ending its helper",
                  {"session_id", display(session_id)});
        handle.fate->replaced.store(true);
        auto dropping = remote_helper::drop_handle(std::move(handle));
        co_await std::move(dropping);
        co_return;
    }
    if (replaced) {
        TARQ_INFO(kRunTarget, "a new request replaced the session's running helper; ending the earlier one",
                  {"session_id", display(session_id)});
        auto dropping = remote_helper::drop_handle(std::move(*replaced));
        co_await std::move(dropping);
    }
    if (gone) {
        // As the pump would have: the channel ends, and the last share of the process kills it.
        auto dropping = remote_helper::drop_handle(std::move(handle));
        co_await std::move(dropping);
    }
}

}  // namespace tarq::run
