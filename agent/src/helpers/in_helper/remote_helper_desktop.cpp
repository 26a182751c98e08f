// The helper's desktop sessions: the start of a session of each transport, and the session tasks that run the
// remote desktop code with the helper's outbound queue as their sink, report how the session ended and tell the
// service loop that it is over.

#include "common/final_report.hpp"
#include "common/text.hpp"
#include "helpers/in_helper/remote_helper_state.hpp"
#include "logging/logging.hpp"
#include "remote_desktop/relay.hpp"
#include "remote_desktop/wcstream.hpp"
#include "common/runtime.hpp"

namespace tarq::in_helper {
namespace {

namespace asio = boost::asio;
using logging::display;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using Cancelled = std::shared_ptr<std::atomic<bool>>;

struct SessionTexts {
    std::string_view seeded, starting, ended, failed, panicked;
};
constexpr SessionTexts kRelayed{"helper seeded active display rect (relayed)",
                                "helper starting relayed remote desktop session",
                                "helper relayed remote desktop session ended",
                                "helper relayed remote desktop session failed",
                                "helper relayed remote desktop session panicked"};
constexpr SessionTexts kWebCodecs{"helper seeded active display rect (WebCodecs)",
                                  "helper starting WebCodecs remote desktop session",
                                  "helper WebCodecs remote desktop session ended",
                                  "helper WebCodecs remote desktop session failed",
                                  "helper WebCodecs remote desktop session panicked"};
constexpr SessionTexts kWebRtc{"helper seeded active display rect (WebRTC)", "helper starting remote desktop session",
                               "helper remote desktop session ended", "helper remote desktop session failed",
                               "helper remote desktop session panicked"};

std::string detail_debug(const std::optional<std::string>& detail) {
    return detail ? "Some(" + text::quoted(*detail) + ")" : "None";
}

// What a session task owes the service loop: its end, told once. The frame of the task holds it; whatever ends the
// frame (its last line, or a completion dropped unfired that tears it down), the loop hears of the end.
struct SessionEnd {
    SessionDoneSender done;
    uint64_t task_id = 0;
    std::string session_id;
    std::optional<std::string> detail;
    bool finished = false;  // the task's last line ran and filled `detail` in
};
using SessionEndReport = runtime::FinalReport<SessionEnd>;

// A task that lost its frame before it knew how its session went.
constexpr std::string_view kTornDownDetail = "session task ended before its session did";

asio::awaitable<void> report_session_end(SessionEnd end) {
    if (!end.finished) {
        TARQ_WARN(kTarget, "helper session task ended without an outcome; reporting the session's end",
                  {"session_id", display(end.session_id)});
        end.detail = std::string(kTornDownDetail);
    }
    auto signalling = end.done.send(ServiceEvent{SessionDone{end.task_id, std::move(end.session_id),
                                                             std::move(end.detail)}});
    (void)co_await std::move(signalling);
}

// The outcome of a relayed or WebCodecs session function into its log lines and the close detail.
std::optional<std::string> capture_session_detail(const SessionTexts& texts, const std::string& session_id,
                                                  const std::variant<Status, crashlog::Panicked>& outcome) {
    std::optional<std::string> detail;
    if (const auto* panic = std::get_if<crashlog::Panicked>(&outcome)) {
        TARQ_ERROR(kTarget, texts.panicked, {"session_id", display(session_id)}, {"message", panic->message});
        detail = agent_messages::close_detail::session_task_panicked(panic->message);
    } else if (const auto& status = std::get<Status>(outcome); !status.ok()) {
        TARQ_WARN(kTarget, texts.failed, {"session_id", display(session_id)}, {"error", status.error()});
        detail = status.error().chain_text();
    }
    TARQ_INFO(kTarget, texts.ended, {"session_id", display(session_id)},
              {"detail", logging::debug(detail_debug(detail))});
    return detail;
}

// Whether the loop has ended the session itself (it reported the end, and nothing more is owed to it).
bool ended_by_loop(SessionEndReport& end, const Cancelled& cancelled) {
    if (!cancelled->load(std::memory_order_acquire)) return false;
    end.dismiss();
    return true;
}

void finish(SessionEndReport& end, std::optional<std::string> detail) {
    end->detail = std::move(detail);
    end->finished = true;
}

asio::awaitable<void> run_helper_relayed_session(std::string device_id, SM::RemoteDesktopRelayRequest request,
                                                 OutboundSender outbound,
                                                 std::shared_ptr<DisplaySelect> display_select,
                                                 std::shared_ptr<RelayControlSlot> control, StopFlag stop,
                                                 Cancelled cancelled, SessionEndReport end) {
    relay::RelayInputs in;
    in.device_id = device_id;
    in.session_id = request.session_id;
    in.target_width = request.target_width;
    in.target_height = request.target_height;
    in.target_fps = request.target_fps;
    in.display_id = request.display_id;
    in.target_quality = request.target_quality;
    in.capture_backend = request.linux_capture_backend;
    in.outbound = std::move(outbound);
    in.control = std::move(control);
    in.display_selection = std::move(display_select);
    in.stop = std::move(stop);
    auto running = runtime::guard(relay::run_relay_capture(std::move(in)));
    auto outcome = co_await std::move(running);
    if (ended_by_loop(end, cancelled)) co_return;
    finish(end, capture_session_detail(kRelayed, request.session_id, outcome));
}

asio::awaitable<void> run_helper_webcodecs_session(std::string device_id, SM::RemoteDesktopWebCodecsRequest request,
                                                   OutboundSender outbound,
                                                   std::shared_ptr<DisplaySelect> display_select, StopFlag stop,
                                                   Cancelled cancelled, SessionEndReport end) {
    wcstream::WebCodecsInputs in;
    in.device_id = device_id;
    in.session_id = request.session_id;
    in.display_id = request.display_id;
    in.outbound = std::move(outbound);
    in.display_selection = std::move(display_select);
    in.stop = std::move(stop);
    in.target_width = request.target_width;
    in.target_height = request.target_height;
    in.target_fps = request.target_fps;
    in.codec = request.codec.codec;
    in.capture_backend = request.linux_capture_backend;
    auto running = runtime::guard(wcstream::run_webcodecs_stream(std::move(in)));
    auto outcome = co_await std::move(running);
    if (ended_by_loop(end, cancelled)) co_return;
    finish(end, capture_session_detail(kWebCodecs, request.session_id, outcome));
}

void forget_webrtc_session(HelperSessionTable& sessions, const std::string& session_id) {
    std::lock_guard guard(sessions.mutex);
    sessions.map.erase(session_id);
    sessions.early_ice.erase(session_id);
}

// The WebRTC body: answer the offer, register the peer connection for the loop's ICE and control handling, stream
// until the peer connection is lost; how the session went is its result. A session the loop has ended meanwhile
// (`cancelled`) sends nothing more.
asio::awaitable<Status> serve_webrtc_session(std::string device_id, SM::RemoteDesktopRequest request,
                                             OutboundSender outbound, std::shared_ptr<HelperSessionTable> sessions,
                                             std::shared_ptr<DisplaySelect> display_select, Cancelled cancelled) {
    const std::string session_id = request.session_id;
    auto creating = webrtc::create_webrtc_session(std::move(request.sdp), request.codec,
                                                  std::move(request.ice_servers), device_id, session_id, outbound);
    Result<webrtc::CreatedSession> made = co_await std::move(creating);
    if (!made.ok()) {
        TARQ_ERROR(kTarget, "helper failed to create WebRTC session", {"error", made.error()});
        forget_webrtc_session(*sessions, session_id);
        co_return std::move(made).error();
    }
    webrtc::WebRtcSession session = std::move(made->session);
    {
        HelperSessionEntry entry{session.peer_connection, session.bitrate};
        // New, so free: later candidates queue behind the held ones.
        std::optional<AsyncSemaphore::Permit> in_order = entry.ice_order->try_acquire();
        std::vector<SM::RemoteDesktopIce> held;
        {
            std::lock_guard guard(sessions->mutex);
            sessions->map.insert_or_assign(session_id, entry);
            if (auto it = sessions->early_ice.find(session_id); it != sessions->early_ice.end()) {
                held = std::move(it->second);
                sessions->early_ice.erase(it);
            }
        }
        if (!held.empty())
            TARQ_DEBUG(kTarget, "helper applying ICE candidates held until its peer connection existed",
                       {"session_id", display(session_id)}, {"count", static_cast<uint64_t>(held.size())});
        for (auto& candidate : held) {
            auto applying = apply_remote_ice(*session.peer_connection, std::move(candidate));
            co_await std::move(applying);
        }
    }
    // The loop cancels before it closes the table's peer connections; a session entered after that look was
    // cancelled before it, and closes its own peer connection instead of answering.
    if (cancelled->load(std::memory_order_acquire)) {
        TARQ_INFO(kTarget, "helper remote desktop session closed before it was answered",
                  {"session_id", display(session_id)});
        {
            std::lock_guard guard(sessions->mutex);
            sessions->map.erase(session_id);
        }
        auto closing = webrtc::close_peer_connection(*session.peer_connection);
        co_await std::move(closing);
        co_return Ok{};
    }
    AgentMessage answer{
        AgentMessage::RemoteDesktopAnswer{device_id, session_id, std::move(made->answer_sdp), Envelope{}}};
    auto answering = send_out(outbound, std::move(answer));
    co_await std::move(answering);

    auto streaming = webrtc::webrtc_encode_loop(device_id, session_id, session, outbound, std::move(display_select),
                                                request.linux_capture_backend);
    Status streamed = co_await std::move(streaming);
    if (!streamed.ok()) TARQ_WARN(kTarget, kWebRtc.failed, {"error", streamed.error()});
    forget_webrtc_session(*sessions, session_id);
    co_return streamed;
}

asio::awaitable<void> run_helper_webrtc_session(std::string device_id, SM::RemoteDesktopRequest request,
                                                OutboundSender outbound, std::shared_ptr<HelperSessionTable> sessions,
                                                std::shared_ptr<DisplaySelect> display_select, Cancelled cancelled,
                                                SessionEndReport end) {
    const std::string session_id = request.session_id;
    auto running = runtime::guard(serve_webrtc_session(std::move(device_id), std::move(request), std::move(outbound),
                                                       std::move(sessions), std::move(display_select), cancelled));
    auto outcome = co_await std::move(running);
    if (ended_by_loop(end, cancelled)) co_return;
    std::optional<std::string> detail;
    if (auto* panic = std::get_if<crashlog::Panicked>(&outcome)) {
        TARQ_ERROR(kTarget, kWebRtc.panicked, {"session_id", display(session_id)}, {"message", panic->message});
        detail = agent_messages::close_detail::session_task_panicked(panic->message);
    } else {
        TARQ_INFO(kTarget, kWebRtc.ended, {"session_id", display(session_id)});
        if (auto& status = std::get<Status>(outcome); !status.ok()) detail = status.error().chain_text();
    }
    finish(end, std::move(detail));
}

void log_start(const SessionTexts& texts, const RemoteHelperState& s, const std::string& session_id) {
    TARQ_INFO(kTarget, texts.seeded, {"session_id", display(session_id)},
              {"active_display_rect", logging::debug(debug_text(s.active_display_rect))});
    TARQ_INFO(kTarget, texts.starting, {"session_id", display(session_id)});
}

// A helper serves one session; should a second request come, the earlier session is stopped rather than left
// running where nothing could stop it any more (its stop flag and task handle are about to be replaced).
void retire_current_session(RemoteHelperState& s, const std::string& next_session_id) {
    if (!s.session_task) return;
    TARQ_WARN(kTarget, "helper got a second session request; stopping the running session",
              {"session_id", display(next_session_id)});
    if (s.stop_flag) s.stop_flag->store(true, std::memory_order_release);
    s.session_task->cancel();
    s.session_task.reset();
}

// The members every start makes anew: the display selection and, for the capture transports, the stop flag.
void renew_session_members(RemoteHelperState& s, bool with_stop_flag) {
    s.relay_control.reset();
    s.display_select = std::make_shared<DisplaySelect>();
    s.stop_flag = with_stop_flag ? std::make_shared<std::atomic<bool>>(false) : nullptr;
}

// The loop's hold on the task about to start, and the end the task owes it.
std::pair<SessionTask, SessionEndReport> new_session_task(RemoteHelperState& s, const std::string& session_id) {
    SessionTask task;
    task.id = ++s.last_task_id;
    SessionEndReport end(s.tasks, SessionEnd{s.session_done, task.id, session_id}, report_session_end);
    return {std::move(task), std::move(end)};
}

}  // namespace

void start_session(RemoteHelperState& s, SM::RemoteDesktopRelayRequest request) {
    s.active_display_rect = request.display_id ? platform::macos::display_bounds(*request.display_id)
                                               : platform::macos::main_display_bounds();
    log_start(kRelayed, s, request.session_id);
    retire_current_session(s, request.session_id);
    renew_session_members(s, true);
    s.relay_current = RelayControl{request.target_width, request.target_height, request.target_fps,
                                   request.target_quality};
    s.relay_control = std::make_shared<RelayControlSlot>();
    auto [task, end] = new_session_task(s, request.session_id);
    runtime::spawn_detached(s.tasks, "relayed session",
                            run_helper_relayed_session(s.device_id, std::move(request), s.outbound, s.display_select,
                                                       s.relay_control, s.stop_flag, task.cancelled, std::move(end)));
    s.session_task = std::move(task);
}

void start_session(RemoteHelperState& s, SM::RemoteDesktopWebCodecsRequest request) {
    s.active_display_rect = request.display_id ? platform::macos::display_bounds(*request.display_id)
                                               : platform::macos::main_display_bounds();
    log_start(kWebCodecs, s, request.session_id);
    retire_current_session(s, request.session_id);
    renew_session_members(s, true);
    auto [task, end] = new_session_task(s, request.session_id);
    runtime::spawn_detached(s.tasks, "webcodecs session",
                            run_helper_webcodecs_session(s.device_id, std::move(request), s.outbound,
                                                         s.display_select, s.stop_flag, task.cancelled, std::move(end)));
    s.session_task = std::move(task);
}

void start_session(RemoteHelperState& s, SM::RemoteDesktopRequest request) {
    // The offer names no display: the main display is the one the stream starts on, so pointer events without a
    // display of their own map onto it rather than being posted as raw global coordinates.
    s.active_display_rect = platform::macos::main_display_bounds();
    log_start(kWebRtc, s, request.session_id);
    retire_current_session(s, request.session_id);
    renew_session_members(s, false);
    s.webrtc_session_id = request.session_id;
    auto [task, end] = new_session_task(s, request.session_id);
    runtime::spawn_detached(s.tasks, "webrtc session",
                            run_helper_webrtc_session(s.device_id, std::move(request), s.outbound, s.sessions,
                                                      s.display_select, task.cancelled, std::move(end)));
    s.session_task = std::move(task);
}

}  // namespace tarq::in_helper
