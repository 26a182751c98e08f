// The start sequence of a console-session remote helper: a loopback listener, a one-shot token, the launch, the proof
// race, the request line, the relays; then the registration, or the session's one close with why it did not start.
#include "helpers/daemon/remote_helper_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/logging.hpp"
#include "common/crashlog.hpp"
#include "common/final_report.hpp"
#include "common/runtime.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::remote_helper {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using logging::display;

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
    // Accepted connections take it: what a helper has sent and the daemon not yet read stays within a picture.
    if (!ec) acceptor->set_option(asio::socket_base::receive_buffer_size(kHelperReceiveBufferBytes), ec);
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
    auto ledger = std::make_shared<HelperLedger>(request);
    connection->lines.set_max_line(kMaxHelperLineToDaemon);
    connection->lines.set_line_limit([ledger](std::string_view head) { return helper_line_limit(*ledger, head); });
    connection->lines.set_line_deadline(kHelperLineDeadline);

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
    auto link = HelperLink::make(session_id, ex, kHandOverDeadline, std::move(ledger));
    // Whoever ends the helper's process closes the daemon's end of its connection with it.
    link->attach(
        [weak = std::weak_ptr<HelperConnection>(connection)] {
            auto c = weak.lock();
            if (!c) return;
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
            c->socket.close(ignored);
        },
        process);
    ReaderInputs reader{in.device_id, session_id, connection,  in.outbound, in.ad_hoc, end_text(transport),
                        fate,         link,       in.helpers->long_lines(), nullptr, std::nullopt};
    if (transport != Transport::webrtc) {
        auto tracker = std::make_shared<session_state::DesktopStateTracker>(kDiagnosticsIntervalSecs,
                                                                            kDiagnosticsReminderSecs);
        auto end = std::make_shared<ReaderEnd>(ex);
        reader.desktop_state = tracker->shared_state();
        reader.end_signal.emplace(end);
        asio::co_spawn(ex, helper_diagnostics_forwarder(in.device_id, session_id, std::move(tracker), end, in.outbound),
                       report_task_end);
    }
    asio::co_spawn(ex, helper_writer_task(link, connection), report_task_end);
    asio::co_spawn(ex, watch_hand_over(link), report_task_end);
    asio::co_spawn(ex, helper_reader_task(std::move(reader)), report_task_end);
    co_return HelperHandle{HandOver(std::move(link)), std::move(process), std::move(fate)};
}

asio::awaitable<void> report_start_failure(StartInputs& in, const std::string& session_id, const Error& error,
                                           Transport transport) {
    switch (transport) {
        case Transport::webrtc:
            TARQ_ERROR(kRunTarget, "console-session helper failed to start", {"error", error});
            break;
        case Transport::webcodecs:
            TARQ_ERROR(kRunTarget, "console-session WebCodecs helper failed to start",
                       {"session_id", display(session_id)}, {"error", error});
            break;
        case Transport::relay:
            TARQ_ERROR(kRunTarget, "console-session relay helper failed to start",
                       {"error", error});
            break;
    }
    // Held-back closes and candidates of a session that will not start are of no use to a later start of the same
    // id. A helper still running the session from an earlier request goes too, silently: the failure's report is
    // the session's one close, and nothing of the session may follow it.
    run::HelperRegistry::Abandoned forgotten = in.helpers->abandon_start(session_id, in.start_id);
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
        run::register_started_helper(std::move(started).value(), session_id, std::move(in.helpers), in.start_id);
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

}  // namespace tarq::remote_helper
