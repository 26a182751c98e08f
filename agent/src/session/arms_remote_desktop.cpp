// The remote desktop arms. Every remote desktop session runs in a console-session helper; these arms start it, route
// later messages of a session to its helper, hold closes and ICE candidates for helpers still starting, and answer
// the remote files browser's roots themselves.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/task_strand.hpp"
#include "helpers/helper_process.hpp"
#include "helpers/remote_helper_start.hpp"
#include "logging/logging.hpp"
#include "operations/file_transfer.hpp"
#include "platform/input.hpp"
#include "session/arms.hpp"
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

using HelperSender = bounded_queue::Sender<ServerMessage>;

// A clone of the sender of the helper hosting `session_id`, taken under the table lock and used after it is released,
// so that a helper whose channel is full never stalls the other users of the table; none when not hosted.
asio::awaitable<std::optional<HelperSender>> helper_sender(SessionContext& ctx, const std::string& session_id) {
    auto guard = co_await ctx.tables.helpers->mutex.lock();
    auto it = ctx.tables.helpers->map.find(session_id);
    if (it == ctx.tables.helpers->map.end()) co_return std::nullopt;
    co_return it->second.sender;
}

// Waits for room; a helper whose writer has ended drops the message silently.
asio::awaitable<void> send_to_helper(HelperSender sender, ServerMessage message) {
    auto sending = sender.send(std::move(message));
    (void)co_await std::move(sending);
}

template <class M>
asio::awaitable<bool> forward_if_hosted(SessionContext& ctx, M m) {
    auto found = helper_sender(ctx, m.session_id);
    std::optional<HelperSender> sender = co_await std::move(found);
    if (!sender) co_return false;
    auto sending = send_to_helper(std::move(*sender), ServerMessage{std::move(m)});
    co_await std::move(sending);
    co_return true;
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

// Takes the helper hosting the session out of the table; the caller hands it the close and schedules its kill.
asio::awaitable<std::optional<remote_helper::HelperHandle>> take_helper(SessionContext& ctx,
                                                                      const std::string& session_id) {
    auto guard = co_await ctx.tables.helpers->mutex.lock();
    auto it = ctx.tables.helpers->map.find(session_id);
    if (it == ctx.tables.helpers->map.end()) co_return std::nullopt;
    remote_helper::HelperHandle handle = std::move(it->second);
    ctx.tables.helpers->map.erase(it);
    co_return handle;
}

asio::awaitable<void> close_helper(remote_helper::HelperHandle handle, ServerMessage close) {
    auto sending = send_to_helper(std::move(handle.sender), std::move(close));
    co_await std::move(sending);
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    helper_process::schedule_kill(ex, std::move(handle.process), helper_process::kHelperKillDelay);
}

// A request for a session that a helper already serves replaces that helper. It goes now, before the new one starts:
// what the server sends for the session meanwhile (the new viewer's candidates, a close) then waits for the new helper
// instead of reaching the one on its way out. It is marked replaced, so its end is not reported; should the new start
// fail, that failure is the session's one close. The new start's turn, given out under the same lock, overtakes any
// earlier start of the session still under way, and that start's helper ends without a word. Returns the turn.
asio::awaitable<uint64_t> take_session_over(SessionContext& ctx, const std::string& session_id) {
    std::optional<remote_helper::HelperHandle> earlier;
    uint64_t turn = 0;
    {
        auto guard = co_await ctx.tables.helpers->mutex.lock();
        {
            auto starts_guard = co_await ctx.tables.starts->mutex.lock();
            turn = ++ctx.tables.starts->map.issued;
            ctx.tables.starts->map.latest.insert_or_assign(session_id, turn);
        }
        earlier = remote_helper::take_for_replacement(*ctx.tables.helpers, session_id);
        // A close held back for the session was the earlier request's, whose start this one overtakes: it must not
        // end the new session as soon as its helper is in.
        auto closes_guard = co_await ctx.tables.pending_closes->mutex.lock();
        (void)ctx.tables.pending_closes->map.take(session_id);
    }
    if (earlier) {
        TARQ_INFO(kTarget, "a new request replaces the session's running helper; ending the earlier one",
                  {"session_id", display(session_id)});
        auto dropping = remote_helper::drop_handle(std::move(*earlier));
        co_await std::move(dropping);
    }
    co_return turn;
}

template <class Request>
asio::awaitable<remote_helper::StartInputs> start_inputs(SessionContext& ctx, const Request& m) {
    auto taking = take_session_over(ctx, m.session_id);
    const uint64_t turn = co_await std::move(taking);
    co_return remote_helper::StartInputs{ctx.config.device_id,     ctx.outbound,           ctx.ad_hoc,
                                         ctx.tables.helpers,       ctx.tables.pending_closes, ctx.tables.pending_ice,
                                         ctx.tables.starts,        turn};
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
    std::optional<HelperSender> sender;
    {
        // The pending list is filled under the helper table's lock, so a registration cannot slip in between the
        // look-up and the buffering and leave the candidate behind.
        auto guard = co_await ctx.tables.helpers->mutex.lock();
        if (auto it = ctx.tables.helpers->map.find(m.session_id); it != ctx.tables.helpers->map.end()) {
            sender = it->second.sender;
        } else {
            auto& pending = *ctx.tables.pending_ice;
            auto ice_guard = co_await pending.mutex.lock();
            if (!pending.map.hold(m.session_id, BufferedIceCandidate{std::move(m.candidate), std::move(m.sdp_mid),
                                                                     m.sdp_m_line_index})) {
                TARQ_WARN(kTarget, "dropping ICE candidate: buffer full for unregistered session",
                          {"session_id", display(m.session_id)});
                co_return;
            }
            TARQ_DEBUG(kTarget, "buffered ICE candidate for not-yet-registered session",
                       {"session_id", display(m.session_id)});
            co_return;
        }
    }
    auto sending = send_to_helper(std::move(*sender), ServerMessage{std::move(m)});
    co_await std::move(sending);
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
    std::optional<remote_helper::HelperHandle> handle;
    {
        auto guard = co_await ctx.tables.helpers->mutex.lock();
        auto it = ctx.tables.helpers->map.find(m.session_id);
        if (it != ctx.tables.helpers->map.end()) {
            handle.emplace(std::move(it->second));
            ctx.tables.helpers->map.erase(it);
        } else {
            // Held under the helper table's lock, like the candidates, so a registering helper finds it.
            auto& pending = *ctx.tables.pending_closes;
            auto close_guard = co_await pending.mutex.lock();
            if (!pending.map.hold(m.session_id, m.reason))
                TARQ_WARN(kTarget, "dropping close for unregistered session: pending table full",
                          {"session_id", display(m.session_id)});
            co_return;
        }
    }
    auto closing = close_helper(std::move(*handle), ServerMessage{std::move(m)});
    co_await std::move(closing);
    log_adhoc_session_end(*ctx.ad_hoc, "operator closed helper remote desktop");
}

Arm handle(SM::Input m, SessionContext& ctx) {
    std::string session_id = m.session_id;
    auto forwarding = forward_if_hosted(ctx, std::move(m));
    bool forwarded = co_await std::move(forwarding);
    if (!forwarded) {
        TARQ_WARN(kTarget, "INPUT DROPPED \u2014 unknown session (checked helpers/sessions/relays)",
                  {"session_id", display(session_id)});
    }
}

Arm handle(SM::RemoteDesktopInput m, SessionContext& ctx) {
    if (m.events.empty()) co_return;
    auto found = helper_sender(ctx, m.session_id);
    std::optional<HelperSender> sender = co_await std::move(found);
    if (!sender) {
        TARQ_WARN(kTarget, "REMOTE_DESKTOP_INPUT DROPPED \u2014 unknown session", {"session_id", display(m.session_id)},
                  {"count", static_cast<uint64_t>(m.events.size())});
        co_return;
    }
    bool moves_only = true;
    for (const auto& e : m.events) moves_only = moves_only && std::holds_alternative<InputEvent::PointerMove>(e.kind);
    if (moves_only) {
        // Pointer motion is dropped rather than waited for when the helper lags.
        (void)sender->try_send(ServerMessage{std::move(m)});
        co_return;
    }
    auto sending = send_to_helper(std::move(*sender), ServerMessage{std::move(m)});
    co_await std::move(sending);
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
    auto forwarding = forward_if_hosted(ctx, std::move(m));
    bool forwarded = co_await std::move(forwarding);
    if (!forwarded) {
        TARQ_DEBUG(kTarget, "remote desktop control ignored: no active session", {"session_id", display(session_id)},
                   {"max_bitrate_kbps", logging::debug(bitrate)});
    }
}

Arm handle(SM::RemoteDesktopSelectDisplay m, SessionContext& ctx) {
    const std::string session_id = m.session_id;
    const uint32_t display_id = m.display_id;
    auto forwarding = forward_if_hosted(ctx, std::move(m));
    bool forwarded = co_await std::move(forwarding);
    if (forwarded) co_return;
    if (auto rect = platform::macos::display_bounds(display_id)) {
        std::string text = "DisplayRect { left: " + std::to_string(rect->left) + ", top: " + std::to_string(rect->top) +
                           ", width: " + std::to_string(rect->width) + ", height: " + std::to_string(rect->height) +
                           " }";
        TARQ_DEBUG(kTarget, "active display rect updated", {"session_id", display(session_id)},
                   {"display_id", static_cast<uint64_t>(display_id)}, {"rect", logging::debug(std::move(text))});
    } else {
        TARQ_DEBUG(kTarget, "display rect not found; using legacy coordinates", {"session_id", display(session_id)},
                   {"display_id", static_cast<uint64_t>(display_id)});
    }
    TARQ_DEBUG(kTarget, "remote desktop select-display ignored: no active WebCodecs session",
               {"session_id", display(session_id)}, {"display_id", static_cast<uint64_t>(display_id)});
}

Arm handle(SM::SetInputBlocked m, SessionContext& ctx) {
    auto forwarding = forward_if_hosted(ctx, std::move(m));
    (void)co_await std::move(forwarding);
}

Arm handle(SM::GetRemoteClipboard m, SessionContext& ctx) {
    std::string session_id = m.session_id;
    auto forwarding = forward_if_hosted(ctx, std::move(m));
    bool forwarded = co_await std::move(forwarding);
    if (!forwarded) {
        TARQ_DEBUG(kTarget, "clipboard request for unknown session; ignoring", {"session_id", display(session_id)});
    }
}

Arm handle(SM::RemoteFilesRequest m, SessionContext& ctx) {
    AgentMessage result{AgentMessage::RemoteFsRootsResult{ctx.config.device_id, std::move(m.session_id),
                                                          file_transfer::remote_fs_roots(), Envelope{}}};
    auto sending = ctx.outbound.send(std::move(result));
    (void)co_await std::move(sending);
}

Arm handle(SM::RemoteFilesClose m, SessionContext& ctx) {
    auto taking = take_helper(ctx, m.session_id);
    std::optional<remote_helper::HelperHandle> handle = co_await std::move(taking);
    if (!handle) co_return;
    auto closing = close_helper(std::move(*handle), ServerMessage{std::move(m)});
    co_await std::move(closing);
}

}  // namespace tarq::run
