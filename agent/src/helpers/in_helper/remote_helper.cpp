// The remote helper's process body: connect back to the daemon, send the token, serve the daemon's lines until the
// session ends, and leave only after the line writer has written what the session queued.
//
// The socket belongs to one strand: the loop, the line reader and the line writer all run on it, so a read and a
// write may be outstanding together without sharing the socket between threads. Session and file tasks run on the
// runtime beside it and reach the daemon only through the outbound queue.
#include "helpers/in_helper/remote_helper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "common/line_stream.hpp"
#include "common/task_strand.hpp"
#include "common/text.hpp"
#include "helpers/helper_channel.hpp"
#include "helpers/in_helper/remote_helper_state.hpp"
#include "logging/logging.hpp"
#include "net/outbound_flows.hpp"
#include "common/runtime.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::in_helper {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using logging::display;

namespace {

constexpr std::string_view kAppNapReason = "Tarq Agent remote desktop session";
// A loopback connect is answered at once; the limit only catches a listener that never accepts.
constexpr std::chrono::seconds kConnectDeadline{15};
// How long the exit waits for the writer to drain. The daemon kills a closing helper 5 s after forwarding a close,
// so this only matters for a helper whose daemon stopped reading without closing.
constexpr std::chrono::seconds kWriterDrainDeadline{15};
// One line and one session end can be waiting for the loop at once.
constexpr size_t kServiceEventCapacity = 2;
// Beyond a message's weight, what its line may need for escapes and punctuation before it regrows.
constexpr size_t kLineMargin = 4096;
// The socket's send buffer toward the daemon (the kernel doubles it), which the daemon's receive buffer matches.
constexpr int kSendBufferBytes = 8 * 1024;

using Socket = std::shared_ptr<tcp::socket>;

// --- Token and connection ------------------------------------------------------------------------------------------

// One line from `fd`, at most `limit` bytes, within `deadline`; the line feed and white space around it removed.
// Blocking: run it on the pool.
Result<std::string> read_token_line(int fd, size_t limit, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error("no line within " + std::to_string(deadline.count()) + "s");
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return Error::from_errno(errno);
        if (ready <= 0) continue;
        char chunk[kMaxTokenLine + 1];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) {
            if (line.empty()) return Error("standard input ended before a line");
            break;  // a last line without its line feed still counts
        }
        line.append(chunk, static_cast<size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            break;
        }
        if (line.size() > limit) break;
    }
    if (line.size() > limit) return Error("line longer than " + std::to_string(limit) + " bytes");
    return std::string(text::trim(line));
}

asio::awaitable<Result<std::string>> token_from_stdin() {
    auto reading = runtime::spawn_blocking([] { return read_token_line(STDIN_FILENO, kMaxTokenLine, kTokenReadDeadline); });
    Result<std::string> token = co_await std::move(reading);
    co_return std::move(token).context("reading auth token from standard input");
}

// The error of a resolver or socket operation in the system's words.
Error net_error(const boost::system::error_code& ec) { return line_stream::socket_error(ec); }

// One attempt, given up after kConnectDeadline.
asio::awaitable<Result<Socket>> connect_one(tcp::endpoint endpoint) {
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(ex);
    // What the socket holds for the daemon stays within a picture: a backlog waits in the outbound queue, where
    // a newer picture replaces an old one, instead of in the kernel.
    boost::system::error_code opened;
    socket->open(endpoint.protocol(), opened);
    if (!opened) socket->set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), opened);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(ex, kConnectDeadline);
    // The handler holds its own shares: it may run after this attempt has moved on.
    timer.async_wait([socket, timed_out](const boost::system::error_code& ec) {
        if (ec) return;
        *timed_out = true;
        boost::system::error_code ignored;
        socket->close(ignored);
    });
    boost::system::error_code ec;
    auto connecting = socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connecting);
    timer.cancel();
    if (*timed_out) co_return Error::from_errno(ETIMEDOUT);
    if (ec) co_return net_error(ec);
    co_return socket;
}

// "host:port" resolved, each address tried in order, the first connection kept.
asio::awaitable<Result<Socket>> connect_back(const std::string& address) {
    auto ex = co_await asio::this_coro::executor;
    auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return Error("invalid socket address");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto resolving = resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                            asio::redirect_error(asio::use_awaitable, ec));
    tcp::resolver::results_type results = co_await std::move(resolving);
    if (ec) co_return net_error(ec);
    std::optional<Error> last;
    for (const auto& entry : results) {
        auto attempt = connect_one(entry.endpoint());
        Result<Socket> connected = co_await std::move(attempt);
        if (connected.ok()) co_return std::move(connected).value();
        last = std::move(connected).error();
    }
    if (!last) co_return Error("could not resolve to any address");
    co_return std::move(*last);
}

// --- Line writer and line reader ------------------------------------------------------------------------------------

// Tells the exit path that the writer has ended: `ended` set and the timer's wait cut short (both on the strand).
struct WriterEnd {
    explicit WriterEnd(const asio::any_io_executor& ex) : timer(ex) {}
    bool ended = false;
    asio::steady_timer timer;
};

// Reads lines only when the loop asks for one, so at most one line the loop has not taken is held in memory.
asio::awaitable<void> read_service_lines(Socket socket, bounded_queue::Receiver<std::monostate> wanted,
                                         SessionDoneSender events) {
    line_stream::LineReader<tcp::socket> reader(*socket, remote_helper::kMaxHelperLine);
    for (;;) {
        auto asking = wanted.receive();
        std::optional<std::monostate> want = co_await std::move(asking);
        if (!want) co_return;
        auto reading = reader.next();
        Result<std::optional<std::string>> line = co_await std::move(reading);
        const bool last = !line.ok() || !line->has_value();
        auto sending = events.send(ServiceEvent{LineRead{std::move(line)}});
        auto sent = co_await std::move(sending);
        if (!sent.ok() || last) co_return;
    }
}

// The one writer of the socket. Ends when every sender is gone and the queue is empty, or at a failed write; then the
// sending direction is shut down, so the daemon reads the end of the stream.
asio::awaitable<void> service_line_writer(bounded_queue::Receiver<AgentMessage> queue, Socket socket,
                                          std::shared_ptr<WriterEnd> end) {
    for (;;) {
        auto receiving = queue.receive();
        std::optional<AgentMessage> message = co_await std::move(receiving);
        if (!message) break;
        std::string line;
        // Room for the whole line at once: a large result regrown by halves would be held three times over.
        const size_t weight = outbound_flows::weight(*message);
        line.reserve(std::max(AgentMessage::initial_buffer_size, weight + weight / 8 + kLineMargin));
        const bool serialized = message->serialize(line).ok();
        message.reset();  // a download result is large: hold it once, as its line
        if (serialized) {
            auto writing = line_stream::write_line(*socket, std::move(line));
            Status written = co_await std::move(writing);
            if (!written.ok()) break;
        }
        // Written into the socket, whose buffer is small: the next picture is taken only once this one has gone.
        queue.settle();
    }
    queue.close();
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    end->ended = true;
    end->timer.cancel();
}

// --- Routing ---------------------------------------------------------------------------------------------------------

enum class Flow { next, exit };

// Sets the session's stop flag and cancels its task.
void stop_session(RemoteHelperState& s) {
    if (auto stop = std::exchange(s.stop_flag, nullptr)) stop->store(true, std::memory_order_release);
    if (auto task = std::exchange(s.session_task, std::nullopt)) task->cancel();
}

// The kinds the helper has no use for: logged at DEBUG and dropped.
template <class K>
constexpr bool kIgnoredKind =
    std::is_same_v<K, SM::Welcome> || std::is_same_v<K, SM::Rejected> || std::is_same_v<K, SM::InstallPackage> ||
    std::is_same_v<K, SM::RunScript> || std::is_same_v<K, SM::Command> || std::is_same_v<K, SM::Config> ||
    std::is_same_v<K, SM::Update> || std::is_same_v<K, SM::Uninstall> || std::is_same_v<K, SM::FileTransferStart> ||
    std::is_same_v<K, SM::FileTransferChunk> || std::is_same_v<K, SM::FileTransferEnd> ||
    std::is_same_v<K, SM::PowerAction> || std::is_same_v<K, SM::WakeOnLan> ||
    std::is_same_v<K, SM::RemoteDesktopLogsRequest> || std::is_same_v<K, SM::TerminalRequest> ||
    std::is_same_v<K, SM::TerminalInput> || std::is_same_v<K, SM::TerminalClose> ||
    std::is_same_v<K, SM::TerminalResize> || std::is_same_v<K, SM::TerminalChangeUser> ||
    std::is_same_v<K, SM::UpgradeToPersistent>;

asio::awaitable<Flow> ignore(std::string debug_text) {
    TARQ_DEBUG(kTarget, "helper ignoring message", {"other", logging::debug(std::move(debug_text))});
    co_return Flow::next;
}

template <class Request>
asio::awaitable<Flow> start(RemoteHelperState& s, Request m) {
    start_session(s, std::move(m));
    co_return Flow::next;
}
asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteDesktopRequest m) { return start(s, std::move(m)); }
asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteDesktopRelayRequest m) { return start(s, std::move(m)); }
asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteDesktopWebCodecsRequest m) {
    return start(s, std::move(m));
}

template <class Request>
asio::awaitable<Flow> in_loop(RemoteHelperState& s, Request m) {
    auto handling = handle_request(s, std::move(m));
    co_await std::move(handling);
    co_return Flow::next;
}
asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteDesktopIce m) { return in_loop(s, std::move(m)); }
asio::awaitable<Flow> route(RemoteHelperState& s, SM::Input m) { return in_loop(s, std::move(m)); }
asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteDesktopControl m) { return in_loop(s, std::move(m)); }
asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteDesktopSelectDisplay m) {
    return in_loop(s, std::move(m));
}
asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteDesktopInput m) { return in_loop(s, std::move(m)); }
asio::awaitable<Flow> route(RemoteHelperState& s, SM::GetRemoteClipboard m) { return in_loop(s, std::move(m)); }

asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteDesktopClose m) {
    TARQ_INFO(kTarget, "service asked helper to close; exiting", {"session_id", display(m.session_id)});
    // The session task is told first, so that it does not report an end of its own beside this close.
    stop_session(s);
    AgentMessage closed{
        AgentMessage::RemoteDesktopClosed{s.device_id, std::move(m.session_id), m.reason, std::nullopt, Envelope{}}};
    auto sending = send_out(s.outbound, std::move(closed));
    co_await std::move(sending);
    co_return Flow::exit;
}

asio::awaitable<Flow> route(RemoteHelperState&, SM::SetInputBlocked) { co_return Flow::next; }

template <class Request>
asio::awaitable<Flow> file_task(RemoteHelperState& s, Request m) {
    start_file_task(s, std::move(m));
    co_return Flow::next;
}
asio::awaitable<Flow> route(RemoteHelperState& s, SM::FileTransferRequest m) { return file_task(s, std::move(m)); }
asio::awaitable<Flow> route(RemoteHelperState& s, SM::FileDownloadRequest m) { return file_task(s, std::move(m)); }
asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteFsList m) { return file_task(s, std::move(m)); }
asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteFsMkdir m) { return file_task(s, std::move(m)); }

asio::awaitable<Flow> route(RemoteHelperState& s, SM::RemoteFilesRequest m) {
    auto serving = serve_file_roots(s, std::move(m));
    co_await std::move(serving);
    co_return Flow::next;
}

asio::awaitable<Flow> route(RemoteHelperState&, SM::RemoteFilesClose m) {
    TARQ_INFO(kTarget, "service asked files helper to close; exiting", {"session_id", display(m.session_id)});
    co_return Flow::exit;
}

// Every kind has exactly one arm: a kind that is neither ignored nor routed does not compile.
asio::awaitable<Flow> route_message(RemoteHelperState& s, ServerMessage message) {
    auto routing = std::visit(
        [&](auto& kind) -> asio::awaitable<Flow> {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (kIgnoredKind<K>) {
                return ignore(message.debug());
            } else {
                return route(s, std::move(kind));
            }
        },
        message.kind);
    co_return co_await std::move(routing);
}

asio::awaitable<Flow> handle_line(RemoteHelperState& s, std::string line) {
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) co_return Flow::next;
    auto parsed = ServerMessage::deserialize(trimmed);
    if (!parsed.ok()) {
        TARQ_WARN(kTarget, "unparseable line from service", {"error", parsed.error()});
        co_return Flow::next;
    }
    auto routing = route_message(s, std::move(parsed).value());
    co_return co_await std::move(routing);
}

// The end of a session task, reported as its session's one close when the task is still the current one (the end
// of a task the loop has stopped itself is of no more use); true when the helper is to exit.
asio::awaitable<bool> close_ended_session(RemoteHelperState& s, SessionDone done) {
    if (!s.session_task || s.session_task->id != done.task_id) {
        TARQ_DEBUG(kTarget, "an earlier session task ended", {"session_id", display(done.session_id)});
        co_return false;
    }
    TARQ_INFO(kTarget, "helper session finished; exiting");
    s.session_task.reset();
    AgentMessage closed{AgentMessage::RemoteDesktopClosed{s.device_id, std::move(done.session_id),
                                                          CloseReason::AgentClosed, std::move(done.detail),
                                                          Envelope{}}};
    auto sending = send_out(s.outbound, std::move(closed));
    co_await std::move(sending);
    co_return true;
}

// Closes every live WebRTC peer connection: its encode loop has no stop flag and ends only with its peer, and until
// it does it holds a share of the outbound queue that the line writer waits on.
asio::awaitable<void> close_peer_connections(RemoteHelperState& s) {
    std::vector<std::shared_ptr<webrtc::PeerConnection>> peers;
    {
        std::lock_guard guard(s.sessions->mutex);
        for (auto& [id, entry] : s.sessions->map)
            if (entry.peer) peers.push_back(entry.peer);
    }
    for (auto& peer : peers) {
        auto closing = webrtc::close_peer_connection(*peer);
        co_await std::move(closing);
    }
}

// --- The body --------------------------------------------------------------------------------------------------------

asio::awaitable<Status> serve(std::string connect, std::string device_id, std::string token,
                              asio::any_io_executor tasks) {
    auto strand = co_await asio::this_coro::executor;
    TARQ_INFO(kTarget, "remote-helper process starting", {"pid", static_cast<uint32_t>(::getpid())},
              {"device_id", display(device_id)});
    RemoteHelperState state;
    state.device_id = std::move(device_id);
    state.tasks = std::move(tasks);
    state.app_nap_activity.emplace(platform::macos::begin_app_nap_suppression(std::string(kAppNapReason)));

    if (token == helper_process::kTokenFromStdin) {
        auto reading = token_from_stdin();
        Result<std::string> read = co_await std::move(reading);
        if (!read.ok()) co_return std::move(read).error();
        token = std::move(read).value();
    }

    auto connecting = connect_back(connect);
    Result<Socket> connected = co_await std::move(connecting);
    if (!connected.ok()) co_return std::move(connected).error().context("connecting back to service at " + connect);
    Socket socket = std::move(connected).value();

    auto sending_token = line_stream::write_line(*socket, std::move(token));
    Status token_sent = co_await std::move(sending_token);
    if (!token_sent.ok()) {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_send, ignored);
        co_return std::move(token_sent).error().context("sending auth token");
    }

    auto [outbound, outbound_queue] =
        bounded_queue::make<AgentMessage>(outbound_flows::helper_budgets(), &outbound_flows::file_message);
    state.outbound = std::move(outbound);
    auto writer_end = std::make_shared<WriterEnd>(strand);
    runtime::spawn_detached(strand, "helper line writer", service_line_writer(std::move(outbound_queue), socket, writer_end));

    auto [events, event_queue] = bounded_queue::make<ServiceEvent>(kServiceEventCapacity);
    auto [want_line, wanted] = bounded_queue::make<std::monostate>(1);
    state.session_done = events;
    runtime::spawn_detached(strand, "helper line reader", read_service_lines(socket, std::move(wanted), std::move(events)));

    bool line_asked = false;
    for (;;) {
        if (!line_asked) line_asked = want_line.try_send(std::monostate{}).ok();
        auto waiting = event_queue.receive();
        std::optional<ServiceEvent> event = co_await std::move(waiting);
        if (!event) {
            TARQ_INFO(kTarget, "helper session finished; exiting");
            break;
        }
        if (auto* done = std::get_if<SessionDone>(&*event)) {
            auto reporting = close_ended_session(state, std::move(*done));
            if (co_await std::move(reporting)) break;
            continue;
        }
        line_asked = false;
        auto& read = std::get<LineRead>(*event).line;
        if (!read.ok()) {
            // No exit path, but the capture must still stop: the runtime waits for blocking work at shutdown.
            stop_session(state);
            auto closing = close_peer_connections(state);
            co_await std::move(closing);
            co_return std::move(read).error();
        }
        if (!read->has_value()) break;
        auto handling = handle_line(state, std::move(**read));
        Flow flow = co_await std::move(handling);
        if (flow == Flow::exit) break;
    }

    // The exit path: stop the session, let the writer drain what is queued, then go.
    stop_session(state);
    auto closing = close_peer_connections(state);
    co_await std::move(closing);
    state.outbound.reset();
    if (!writer_end->ended) {
        writer_end->timer.expires_after(kWriterDrainDeadline);
        boost::system::error_code ec;
        auto draining = writer_end->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(draining);
        if (!writer_end->ended)
            TARQ_WARN(kTarget, "line writer did not drain in time; exiting without it",
                      {"waited_secs", static_cast<uint64_t>(kWriterDrainDeadline.count())});
    }
    TARQ_INFO(kTarget, "remote-helper process exiting cleanly");
    want_line.reset();
    boost::system::error_code ignored;
    socket->close(ignored);  // ends the line reader's wait
    co_return Status{};
}

}  // namespace

asio::awaitable<void> send_out(OutboundSender& outbound, AgentMessage message) {
    auto sending = outbound.send(std::move(message));
    (void)co_await std::move(sending);
}

asio::awaitable<Status> run_remote_helper(std::string connect, std::string device_id, std::string token) {
    auto tasks = co_await asio::this_coro::executor;
    auto strand = own_strand(tasks);
    auto serving = asio::co_spawn(strand, serve(std::move(connect), std::move(device_id), std::move(token), tasks),
                                  asio::use_awaitable);
    co_return co_await std::move(serving);
}

}  // namespace tarq::in_helper
