// The remote desktop arms. Every remote desktop session runs in a console-session helper; these arms start it, route
// later messages of a session to its helper, hold closes and ICE candidates for helpers still starting, and answer
// the remote files browser's roots themselves.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/task_strand.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "helpers/daemon/remote_helper_start.hpp"
#include "logging/logging.hpp"
#include "operations/file_transfer.hpp"
#include "platform/input.hpp"
#include "session/arms.hpp"
#include "session/result_store.hpp"
#include "common/crashlog.hpp"
#include "tarq/wire/describe.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

namespace asio = boost::asio;
using logging::display;
// The size a relay or WebCodecs session starts at when the request names none.
constexpr uint32_t kSafeStartupWidth = 1280;
constexpr uint32_t kSafeStartupHeight = 720;

using HelperSender = remote_helper::HandOver;

// Never waits for the helper: the message waits for its writer instead, and a helper that takes none of what waits
// in time, or lets too much pile up, is ended by its link. A helper whose writer has ended drops it silently.
void send_to_helper(const HelperSender& sender, const ServerMessage& message) { (void)sender.give(message); }

template <class M>
bool forward_if_hosted(SessionContext& ctx, M m) {
    std::optional<HelperSender> sender = ctx.tables.helpers->route(m.session_id);
    if (!sender) return false;
    send_to_helper(*sender, ServerMessage{std::move(m)});
    return true;
}

std::string_view codec_short_text(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264Software: return "h264-sw";
        case VideoCodec::H264Hardware: return "h264-hw";
        case VideoCodec::H265Hardware: return "h265-hw";
        case VideoCodec::Vp9: return "vp9";
        case VideoCodec::Av1: return "av1";
    }
    return "unknown";
}

std::string optional_text(const std::optional<uint32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

asio::awaitable<void> close_helper(remote_helper::HelperHandle handle, ServerMessage close) {
    send_to_helper(handle.sender, close);
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    helper_process::schedule_kill(ex, std::move(handle.process), helper_process::kHelperKillDelay);
}

// A request for a session that a helper already serves replaces that helper. It goes now, before the new one starts:
// what the server sends for the session meanwhile (the new viewer's candidates, a close) then waits for the new helper
// instead of reaching the one on its way out. It is marked replaced, so its end is not reported; should the new start
// fail, that failure is the session's one close. The new start's turn, given out under the same lock, overtakes any
// earlier start of the session still under way, and that start's helper ends without a word. Returns the turn.
asio::awaitable<uint64_t> take_session_over(SessionContext& ctx, const std::string& session_id) {
    // From here the session's results are its helper's, kept only as answers to what the daemon hands it.
    if (ctx.kept) ctx.kept->helper_session(session_id);
    HelperRegistry::Begun begun = ctx.tables.helpers->begin_start(session_id);
    if (begun.replaced) {
        TARQ_INFO(kTarget, "a new request replaces the session's running helper; ending the earlier one",
                  {"session_id", display(session_id)});
        auto dropping = remote_helper::drop_handle(std::move(*begun.replaced));
        co_await std::move(dropping);
    }
    co_return begun.turn;
}

template <class Request>
asio::awaitable<remote_helper::StartInputs> start_inputs(SessionContext& ctx, const Request& m) {
    auto taking = take_session_over(ctx, m.session_id);
    const uint64_t turn = co_await std::move(taking);
    co_return remote_helper::StartInputs{ctx.config.device_id, ctx.outbound, ctx.ad_hoc, ctx.tables.helpers, turn};
}

// A start task runs beside the dispatcher on a strand of its own (its relays share it); nobody awaits it, and an
// escaping failure is reported when it ends.
asio::awaitable<void> spawn_start(asio::awaitable<void> start) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::co_spawn(own_strand(ex), std::move(start), [](std::exception_ptr failure) {
        if (failure) crashlog::report_caught(failure);
    });
}

template <class Request>
void use_safe_size_if_zero(Request& m, std::string_view warning) {
    if (m.target_width != 0 && m.target_height != 0) return;
    TARQ_WARN(kTarget, warning, {"session_id", display(m.session_id)}, {"target_width", m.target_width},
              {"target_height", m.target_height});
    m.target_width = kSafeStartupWidth;
    m.target_height = kSafeStartupHeight;
}

}  // namespace

Arm handle(SM::RemoteDesktopRequest m, SessionContext& ctx) {
    auto taking = start_inputs(ctx, m);
    remote_helper::StartInputs inputs = co_await std::move(taking);
    auto start = remote_helper::start_webrtc_console_helper(std::move(inputs), std::move(m));
    auto spawning = spawn_start(std::move(start));
    co_await std::move(spawning);
}

Arm handle(SM::RemoteDesktopRelayRequest m, SessionContext& ctx) {
    use_safe_size_if_zero(m, "remote desktop request had zero target size; using safe startup size");
    auto taking = start_inputs(ctx, m);
    remote_helper::StartInputs inputs = co_await std::move(taking);
    auto start = remote_helper::start_relay_console_helper(std::move(inputs), std::move(m));
    auto spawning = spawn_start(std::move(start));
    co_await std::move(spawning);
}

Arm handle(SM::RemoteDesktopWebCodecsRequest m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "received RemoteDesktopWebCodecsRequest", {"session_id", display(m.session_id)},
              {"target_width", m.target_width}, {"target_height", m.target_height}, {"target_fps", m.target_fps},
              {"codec", display(std::string(wire::debug_name(m.codec.codec)))});
    use_safe_size_if_zero(m, "WebCodecs request had zero target size; using safe startup size");
    auto taking = start_inputs(ctx, m);
    remote_helper::StartInputs inputs = co_await std::move(taking);
    TARQ_DEBUG(kTarget, "WebCodecs session dispatch decision", {"session_id", display(m.session_id)},
               {"use_helper", true});
    auto start = remote_helper::start_webcodecs_console_helper(std::move(inputs), std::move(m));
    auto spawning = spawn_start(std::move(start));
    co_await std::move(spawning);
}

Arm handle(SM::RemoteDesktopIce m, SessionContext& ctx) {
    const std::string session_id = m.session_id;
    BufferedIceCandidate candidate{std::move(m.candidate), std::move(m.sdp_mid), m.sdp_m_line_index};
    auto routed = ctx.tables.helpers->route_ice(session_id, candidate);
    if (auto* sender = std::get_if<HelperSender>(&routed)) {
        send_to_helper(*sender, ServerMessage{SM::RemoteDesktopIce{session_id, std::move(candidate.candidate),
                                                                   std::move(candidate.sdp_mid),
                                                                   candidate.sdp_m_line_index}});
        co_return;
    }
    if (std::get<HelperRegistry::IceHeld>(routed) == HelperRegistry::IceHeld::full) {
        TARQ_WARN(kTarget, "dropping ICE candidate: buffer full for unregistered session",
                  {"session_id", display(session_id)});
        co_return;
    }
    TARQ_DEBUG(kTarget, "buffered ICE candidate for not-yet-registered session", {"session_id", display(session_id)});
}

Arm handle(SM::RemoteDesktopClose m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "server asked us to close remote desktop", {"session_id", display(m.session_id)},
              {"reason", display(std::string(wire::debug_name(m.reason)))}, {"force_uninstall", m.force_uninstall});
    if (m.force_uninstall && ctx.ad_hoc->load(std::memory_order_relaxed)) {
        TARQ_INFO(kTarget,
                  "ignoring force_uninstall on operator close; ad-hoc agent stays installed until the end user ends "
                  "the support session locally",
                  {"session_id", display(m.session_id)});
    }
    // Held back for a helper still starting, decided under the lock registration takes, so a registering helper
    // finds it.
    HelperRegistry::Closing closing = ctx.tables.helpers->close(m.session_id, m.reason);
    if (!closing.helper) {
        if (closing.dropped)
            TARQ_WARN(kTarget, "dropping close for unregistered session: pending table full",
                      {"session_id", display(m.session_id)});
        co_return;
    }
    auto closed = close_helper(std::move(*closing.helper), ServerMessage{std::move(m)});
    co_await std::move(closed);
    log_adhoc_session_end(*ctx.ad_hoc, "operator closed helper remote desktop");
}

Arm handle(SM::Input m, SessionContext& ctx) {
    std::string session_id = m.session_id;
    const bool forwarded = forward_if_hosted(ctx, std::move(m));
    if (!forwarded) {
        TARQ_WARN(kTarget, "INPUT DROPPED \u2014 unknown session (checked helpers/sessions/relays)",
                  {"session_id", display(session_id)});
    }
    co_return;
}

Arm handle(SM::RemoteDesktopInput m, SessionContext& ctx) {
    if (m.events.empty()) co_return;
    std::optional<HelperSender> sender = ctx.tables.helpers->route(m.session_id);
    if (!sender) {
        TARQ_WARN(kTarget, "REMOTE_DESKTOP_INPUT DROPPED \u2014 unknown session", {"session_id", display(m.session_id)},
                  {"count", static_cast<uint64_t>(m.events.size())});
        co_return;
    }
    bool moves_only = true;
    for (const auto& e : m.events) moves_only = moves_only && std::holds_alternative<InputEvent::PointerMove>(e.kind);
    if (moves_only) {
        // Pointer motion is dropped when the helper lags: a newer position replaces it.
        (void)sender->give_if_room(ServerMessage{std::move(m)});
        co_return;
    }
    send_to_helper(*sender, ServerMessage{std::move(m)});
}

Arm handle(SM::RemoteDesktopControl m, SessionContext& ctx) {
    if (m.codec) {
        TARQ_INFO(kTarget,
                  "remote desktop control requested a codec change; not yet supported mid-session, will apply on next "
                  "connect",
                  {"session_id", display(m.session_id)}, {"codec", display(std::string(codec_short_text(*m.codec)))});
    }
    std::string session_id = m.session_id;
    std::string bitrate = optional_text(m.max_bitrate_kbps);
    const bool forwarded = forward_if_hosted(ctx, std::move(m));
    if (!forwarded) {
        TARQ_DEBUG(kTarget, "remote desktop control ignored: no active session", {"session_id", display(session_id)},
                   {"max_bitrate_kbps", logging::debug(bitrate)});
    }
    co_return;
}

Arm handle(SM::RemoteDesktopSelectDisplay m, SessionContext& ctx) {
    const std::string session_id = m.session_id;
    const uint32_t display_id = m.display_id;
    const bool forwarded = forward_if_hosted(ctx, std::move(m));
    if (forwarded) co_return;
    if (auto rect = platform::macos::display_bounds(display_id)) {
        TARQ_DEBUG(kTarget, "active display rect updated", {"session_id", display(session_id)},
                   {"display_id", static_cast<uint64_t>(display_id)}, {"rect", logging::debug(debug_text(*rect))});
    } else {
        TARQ_DEBUG(kTarget, "display rect not found; using legacy coordinates", {"session_id", display(session_id)},
                   {"display_id", static_cast<uint64_t>(display_id)});
    }
    TARQ_DEBUG(kTarget, "remote desktop select-display ignored: no active WebCodecs session",
               {"session_id", display(session_id)}, {"display_id", static_cast<uint64_t>(display_id)});
}

Arm handle(SM::SetInputBlocked m, SessionContext& ctx) {
    (void)forward_if_hosted(ctx, std::move(m));
    co_return;
}

Arm handle(SM::GetRemoteClipboard m, SessionContext& ctx) {
    std::string session_id = m.session_id;
    const bool forwarded = forward_if_hosted(ctx, std::move(m));
    if (!forwarded) {
        TARQ_DEBUG(kTarget, "clipboard request for unknown session; ignoring", {"session_id", display(session_id)});
    }
    co_return;
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Arm handle(SM::RemoteFilesRequest m, SessionContext& ctx) {
    AgentMessage result{AgentMessage::RemoteFsRootsResult{ctx.config.device_id, std::move(m.session_id),
                                                          file_transfer::remote_fs_roots(), Envelope{}}};
    auto sending = ctx.outbound.send(std::move(result));
    (void)co_await std::move(sending);
}
#pragma GCC diagnostic pop

Arm handle(SM::RemoteFilesClose m, SessionContext& ctx) {
    std::optional<remote_helper::HelperHandle> handle = ctx.tables.helpers->take(m.session_id);
    if (!handle) co_return;
    auto closing = close_helper(std::move(*handle), ServerMessage{std::move(m)});
    co_await std::move(closing);
}

}  // namespace tarq::run
