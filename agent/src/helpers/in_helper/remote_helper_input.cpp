// The requests the helper's service loop answers itself: input events and batches through the platform input sink,
// display selection, stream control, remote ICE candidates and clipboard reads.
//
// Injection and the clipboard tools block (an event post, a pbcopy or pbpaste run), so each runs on the blocking
// pool; the loop still awaits it before it reads the daemon's next line, which keeps the operator's order.
#include <atomic>

#include "helpers/helper_channel.hpp"
#include "helpers/in_helper/remote_helper_state.hpp"
#include "logging/logging.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "common/runtime.hpp"
#include "platform/clipboard.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::in_helper {
namespace {

namespace asio = boost::asio;
namespace diag = agent_messages::diagnostics;
using logging::display;

// Set by the first dispatch of the process, single or batched.
std::atomic<bool> g_desktop_probe_sent{false};

// The bitrate cap a control request may set at the least.
constexpr uint32_t kMinBitrateKbps = 200;

// A kind outside the three named here compiles and yields no display, so a new pointer kind has to
// be added to this list before its own display can count.
std::optional<uint32_t> pointer_display(const InputEvent& event) {
    return std::visit(
        [](const auto& k) -> std::optional<uint32_t> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, InputEvent::PointerMove> || std::is_same_v<K, InputEvent::PointerButton> ||
                          std::is_same_v<K, InputEvent::PointerWheel>) {
                return k.display_id;
            } else {
                return std::nullopt;
            }
        },
        event.kind);
}

// Works by exclusion, the reverse of `pointer_display`: a kind that is not key, clipboard or text
// counts as a pointer here, even one that names no display there.
bool is_pointer(const InputEvent& event) {
    return !std::holds_alternative<InputEvent::Key>(event.kind) &&
           !std::holds_alternative<InputEvent::ClipboardSet>(event.kind) &&
           !std::holds_alternative<InputEvent::InputText>(event.kind);
}

// The event's own display when it names one that exists, else the session's active display.
std::optional<DisplayRect> rect_for(const RemoteHelperState& s, const InputEvent& event) {
    if (auto id = pointer_display(event)) {
        // A named display without bounds is no error; the event falls through to the active
        // display below.
        if (auto rect = platform::macos::display_bounds(*id)) return rect;
    }
    // Still empty until a display has been recorded in the state; the sink is then given no
    // rectangle.
    return s.active_display_rect;
}

// The first pointer event of a batch decides for the whole batch.
std::optional<DisplayRect> rect_for_batch(const RemoteHelperState& s, const std::vector<InputEvent>& events) {
    // The scan stops at the first pointer event even when the display it names does not exist. For
    // a key, a move on display 2 and a button on display 1, the rectangle of display 2 serves all
    // three.
    for (const auto& e : events)
        if (is_pointer(e)) return rect_for(s, e);
    return s.active_display_rect;
}

// Gate for both input handlers, passed before anything is probed or injected. The table is looked
// at only when the loop holds no session task, and the guard is released as the coroutine returns,
// so no await happens under the mutex.
asio::awaitable<bool> session_known(RemoteHelperState& s, const std::string& session_id) {
    if (s.session_task) co_return true;
    std::lock_guard guard(s.sessions->mutex);
    co_return s.sessions->map.count(session_id) > 0;
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> desktop_probe(RemoteHelperState& s, const std::string& session_id, std::string_view log_text) {
    // The exchange lets exactly one caller through and sets the flag before the summary is
    // gathered, so the probe is not repeated however the rest goes. The flag belongs to the
    // process: a later session in the same process gets no probe. `expected` is there only because
    // the exchange needs a variable to write to.
    bool expected = false;
    if (!g_desktop_probe_sent.compare_exchange_strong(expected, true)) co_return;
    auto summarising = runtime::spawn_blocking([] { return platform::macos::permission_summary(); });
    std::string summary = co_await std::move(summarising);
    TARQ_INFO(kTarget, log_text, {"session_id", display(session_id)}, {"diag", summary});
    AgentMessage probe{agent_messages::make_diagnostic(s.device_id, session_id, diag::desktop_probe, summary)};
    auto sending = send_out(s.outbound, std::move(probe));
    co_await std::move(sending);
}
#pragma GCC diagnostic pop

// The session's sink, so that its once-only Accessibility warning is once per session; the loop awaits each
// injection before the next, so its rectangle is set for one request at a time.
Status inject(RemoteHelperState& s, std::optional<DisplayRect> rect, const InputEvent& event) {
    // Set before each dispatch because the sink is shared by the whole session and keeps the
    // rectangle of the request before; an empty one replaces it too.
    s.input_sink->set_display_rect(rect);
    // The failure memory passed here is the one both input handlers then ask with `times()` to
    // tell a first failure from a repeat.
    return remote_desktop::dispatch_input(*s.input_sink, event, s.input_failures.get());
}

}  // namespace

// Answers one event: session check, one-time probe, injection, then a diagnostic back to the
// server. A failed event is reported whatever its kind; a successful one is reported unless it is
// a pointer move.
asio::awaitable<void> handle_request(RemoteHelperState& s, SM::Input m) {
    const bool is_move = std::holds_alternative<InputEvent::PointerMove>(m.event.kind);
    // The log line and the success reply both use this redacted form, never the event itself.
    const std::string log_form = remote_desktop::redacted_debug(m.event);
    if (!is_move)
        TARQ_INFO(kTarget, "helper received input event", {"session_id", display(m.session_id)},
                  {"event", logging::debug(log_form)});
    auto checking = session_known(s, m.session_id);
    if (!co_await std::move(checking)) {
        TARQ_WARN(kTarget, "helper got input for unknown session (no active session_task)",
                  {"session_id", display(m.session_id)});
        co_return;
    }
    auto probing = desktop_probe(s, m.session_id, "desktop state before first dispatch");
    co_await std::move(probing);
    // Chosen on the loop, before the work goes to the pool, so the pool thread gets a copy and
    // need not read the active display from the state.
    auto rect = rect_for(s, m.event);
    // The lambda borrows `s` and the event inside `m`, which lives in this coroutine's frame. That
    // holds only because the result is awaited right here; a detached call would outlive them.
    auto injecting = runtime::spawn_blocking(
        [&s, rect, &event = m.event] { return inject(s, rect, event); });
    Status injected = co_await std::move(injecting);
    if (!injected.ok()) {
        // The first failure of its kind is a warning and repeats go to debug, so a stream of moves
        // that all fail the same way leaves one warning. The diagnostic below is sent for each
        // failure all the same.
        if (s.input_failures->times(injected.error()) == 1) {
            TARQ_WARN(kTarget, "helper input injection failed", {"session_id", display(m.session_id)},
                      {"error", injected.error()});
        } else {
            TARQ_DEBUG(kTarget, "helper input injection failed", {"session_id", display(m.session_id)},
                       {"error", injected.error()});
        }
        AgentMessage failed{agent_messages::make_diagnostic(s.device_id, m.session_id, diag::input_failed,
                                                            diag::input_failed_message(injected.error().outermost()))};
        auto sending = send_out(s.outbound, std::move(failed));
        co_await std::move(sending);
        co_return;
    }
    if (is_move) co_return;
    TARQ_INFO(kTarget, "helper dispatched input to SendInputSink", {"session_id", display(m.session_id)});
    AgentMessage dispatched{agent_messages::make_diagnostic(s.device_id, m.session_id, diag::input_dispatched,
                                                            diag::input_dispatched_message(log_form))};
    auto sending = send_out(s.outbound, std::move(dispatched));
    co_await std::move(sending);
}

// Answers a batch. Unlike a single event, its outcome goes to the log alone: apart from the
// one-time probe, nothing is sent back.
asio::awaitable<void> handle_request(RemoteHelperState& s, SM::RemoteDesktopInput m) {
    // Returns ahead of the probe, so an empty batch does not use it up.
    if (m.events.empty()) co_return;
    const auto count = static_cast<uint64_t>(m.events.size());
    auto checking = session_known(s, m.session_id);
    if (!co_await std::move(checking)) {
        TARQ_WARN(kTarget, "helper got batched input for unknown session", {"session_id", display(m.session_id)},
                  {"count", count});
        co_return;
    }
    auto probing = desktop_probe(s, m.session_id, "desktop state before first batched dispatch");
    co_await std::move(probing);
    auto rect = rect_for_batch(s, m.events);
    // Each failure with whether it was the first of its kind in the session.
    auto injecting = runtime::spawn_blocking([&s, rect, &events = m.events] {
        std::vector<std::pair<Error, bool>> failures;
        // A failed event does not stop the batch; those after it are still injected, in order.
        for (const auto& e : events) {
            Status done = inject(s, rect, e);
            if (done.ok()) continue;
            // Asked straight after the dispatch, while the count still stands at this failure. If
            // events 2 and 5 fail in the same new way, the counts read 1 and then 2, so only event
            // 2 is marked first; asked after the loop, both would read 2 and neither would be.
            const bool first = s.input_failures->times(done.error()) == 1;
            failures.emplace_back(std::move(done).error(), first);
        }
        return failures;
    });
    std::vector<std::pair<Error, bool>> failures = co_await std::move(injecting);
    // True once one failure of the batch was the first of its kind; it sets the level of the
    // summary. With 20 events and 3 failures, one of them new, the summary is a warning with count
    // 20 and failures 3; with all three already known it is a debug line.
    bool news = false;
    for (const auto& [e, first] : failures) {
        news = news || first;
        if (first) {
            TARQ_WARN(kTarget, "helper batched input injection failed for one event",
                      {"session_id", display(m.session_id)}, {"error", e});
        } else {
            TARQ_DEBUG(kTarget, "helper batched input injection failed for one event",
                       {"session_id", display(m.session_id)}, {"error", e});
        }
    }
    if (!failures.empty() && !news) {
        TARQ_DEBUG(kTarget, "helper batched input had partial failures", {"session_id", display(m.session_id)},
                   {"count", count}, {"failures", static_cast<uint64_t>(failures.size())});
    } else if (!failures.empty()) {
        TARQ_WARN(kTarget, "helper batched input had partial failures", {"session_id", display(m.session_id)},
                  {"count", count}, {"failures", static_cast<uint64_t>(failures.size())});
    } else {
        TARQ_DEBUG(kTarget, "helper dispatched batched input to SendInputSink", {"session_id", display(m.session_id)},
                   {"count", count});
    }
}

// Updates two things independently: the rectangle that later input is mapped with, and the slot
// through which the session task learns the chosen display. An unknown display leaves the
// rectangle as it was, yet its id is still put in the slot.
asio::awaitable<void> handle_request(RemoteHelperState& s, SM::RemoteDesktopSelectDisplay m) {
    const auto display_id = static_cast<uint64_t>(m.display_id);
    if (auto rect = platform::macos::display_bounds(m.display_id)) {
        s.active_display_rect = rect;
        TARQ_DEBUG(kTarget, "helper: active display rect updated", {"session_id", display(m.session_id)},
                   {"display_id", display_id}, {"rect", logging::debug(debug_text(*rect))});
    } else {
        TARQ_DEBUG(kTarget, "helper: display rect not found; keeping previous", {"session_id", display(m.session_id)},
                   {"display_id", display_id});
    }
    // No slot means no session to tell. A slot that only the state still holds has lost its
    // reader, and the choice is dropped without a log line.
    if (!s.display_select) {
        TARQ_DEBUG(kTarget, "helper got select-display for unknown session", {"session_id", display(m.session_id)},
                   {"display_id", display_id});
    } else if (has_receiver(s.display_select)) {
        s.display_select->put(m.display_id);
    }
    // Nothing is awaited here; this statement is what makes the function a coroutine, so it cannot
    // be dropped as redundant.
    co_return;
}

asio::awaitable<void> handle_request(RemoteHelperState& s, SM::RemoteDesktopControl m) {
    if (has_receiver(s.relay_control)) {
        // Each update builds on the value handed over last, so the result is stored in the state
        // before it goes to the slot.
        s.relay_current = s.relay_current.with_update(m.target_width, m.target_height, m.target_fps);
        s.relay_control->put(s.relay_current);
    }
    // Held to the end of the function, which is allowed because nothing below awaits.
    std::lock_guard guard(s.sessions->mutex);
    auto it = s.sessions->map.find(m.session_id);
    // A session outside the table, or one without bitrate state, ends here without the "applied
    // control" line, even if the relay settings above were changed.
    if (it == s.sessions->map.end() || !it->second.bitrate) co_return;
    auto& bitrate = *it->second.bitrate;
    // A cap of 50 becomes 200, a cap of 3000 stays 3000, and a request without a cap leaves the
    // current one, which the log line then shows.
    if (m.max_bitrate_kbps) bitrate.set(std::max(*m.max_bitrate_kbps, kMinBitrateKbps));
    TARQ_INFO(kTarget, "helper applied control", {"session_id", display(m.session_id)},
              {"max_bitrate_kbps", static_cast<uint64_t>(bitrate.get())});
}

// Takes the peer by reference, so the caller must keep it alive until the await ends. The
// candidate's parts are moved out, but the session id stays in `m` for the warning.
asio::awaitable<void> apply_remote_ice(webrtc::PeerConnection& peer, SM::RemoteDesktopIce m) {
    auto adding = webrtc::add_remote_ice_candidate(peer, std::move(m.candidate), std::move(m.sdp_mid),
                                                   m.sdp_m_line_index);
    Status added = co_await std::move(adding);
    if (!added.ok())
        TARQ_WARN(kTarget, "helper failed to apply console ICE candidate", {"session_id", display(m.session_id)},
                  {"error", added.error()});
}

// A candidate meets one of three ends: applied to a registered peer, held while the peer
// connection is being built, or dropped for an unknown session.
asio::awaitable<void> handle_request(RemoteHelperState& s, SM::RemoteDesktopIce m) {
    std::optional<HelperSessionEntry> entry;
    {
        // Lookup and holding share one lock, so a session cannot register between them and leave
        // this candidate behind in the held list.
        std::lock_guard guard(s.sessions->mutex);
        if (auto it = s.sessions->map.find(m.session_id); it != s.sessions->map.end()) {
            // Copied so that the shared pointers keep the peer and its semaphore alive after the
            // lock is released, even if the entry leaves the table during the awaits below.
            entry = it->second;
        } else if (s.webrtc_session_id == m.session_id) {
            // Its peer connection is still being built: the session task applies what is held here once it is.
            auto& held = s.sessions->early_ice[m.session_id];
            // Starts from the new candidate, so the limit is tested as if it were already held;
            // only candidate text is counted. With 65,000 bytes held, one of 536 reaches 65,536
            // and is kept, while one of 537 is dropped. A 65th candidate is dropped whatever its
            // size.
            size_t held_bytes = m.candidate.size();
            for (const auto& c : held) held_bytes += c.candidate.size();
            if (held.size() >= kMaxEarlyIcePerSession || held_bytes > kMaxEarlyIceBytesPerSession) {
                TARQ_WARN(kTarget, "dropping ICE candidate: early-candidate buffer full",
                          {"session_id", display(m.session_id)});
            } else {
                TARQ_DEBUG(kTarget, "helper holding ICE candidate until its peer connection exists",
                           {"session_id", display(m.session_id)});
                // Comes after the log line because the move takes the session id with it.
                held.push_back(std::move(m));
            }
            co_return;
        }
    }
    if (!entry || !entry->peer) {
        TARQ_DEBUG(kTarget, "helper got ICE for unknown session", {"session_id", display(m.session_id)});
        co_return;
    }
    // Waits for whoever is handing candidates to this peer. `in_order` looks unused but holds the
    // turn until the function returns; releasing it sooner would let a later candidate overtake
    // this one.
    auto ordering = entry->ice_order->acquire();
    auto in_order = co_await std::move(ordering);
    auto applying = apply_remote_ice(*entry->peer, std::move(m));
    co_await std::move(applying);
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> handle_request(RemoteHelperState& s, SM::GetRemoteClipboard m) {
    // Uses a temporary sink, so the lambda borrows nothing from the state.
    auto reading = runtime::spawn_blocking([] { return platform::macos::SendInputSink().get_clipboard(); });
    Result<std::optional<std::string>> read = co_await std::move(reading);
    // Too large is the one failure the server is told about; the others are only logged. It is
    // recognised by the outermost error text, so it has to arrive here without further context
    // around it.
    bool too_large = !read.ok() && read.error().outermost() == clipboard::kTooLarge;
    if (!read.ok() && !too_large) {
        TARQ_WARN(kTarget, "helper get_remote_clipboard failed", {"session_id", display(m.session_id)},
                  {"error", read.error()});
        co_return;
    }
    // No value differs from an empty text: the first ends here without a reply, the second is sent
    // like other text.
    if (read.ok() && !read->has_value()) {
        TARQ_DEBUG(kTarget, "helper clipboard unavailable", {"session_id", display(m.session_id)});
        co_return;
    }
    // The guard also protects the dereference below: an oversized read is an error and holds no
    // text.
    if (!too_large) {
        // As its line writes it: escapes can make the text longer than the clipboard held.
        std::string written;
        wire::write_string(written, **read);
        // The 2 stands for the quotes around the JSON string. Ten characters of which three are
        // newlines are written as 13 plus 2, so 15 is compared with the limit plus 2.
        too_large = written.size() > remote_helper::kMaxClipboardLineText + 2;
    }
    if (too_large) {
        TARQ_WARN(kTarget, "helper clipboard too large to send", {"session_id", display(m.session_id)},
                  {"limit_bytes", static_cast<uint64_t>(remote_helper::kMaxClipboardLineText)});
        AgentMessage notice{agent_messages::make_diagnostic(
            s.device_id, std::move(m.session_id), agent_messages::diagnostics::clipboard_too_large,
            std::string(agent_messages::diagnostics::clipboard_too_large_message))};
        auto telling = send_out(s.outbound, std::move(notice));
        co_await std::move(telling);
        co_return;
    }
    AgentMessage reply{
        AgentMessage::RemoteClipboard{s.device_id, std::move(m.session_id), std::move(**read), Envelope{}}};
    auto sending = send_out(s.outbound, std::move(reply));
    co_await std::move(sending);
}
#pragma GCC diagnostic pop

}  // namespace tarq::in_helper
