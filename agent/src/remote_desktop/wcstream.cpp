// GCC 12 reports Asio's recycling coroutine-frame allocator (aligned new, sized delete) as a mismatched pair
// once these coroutines are inlined deeply enough; the pair is Asio's own and matched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "remote_desktop/wcstream.hpp"

#include <exception>

#include "logging/logging.hpp"
#include "remote_desktop/base64.hpp"
#include "common/crashlog.hpp"
#include "common/runtime.hpp"
#include "remote_desktop/wcstream_log_target.hpp"

namespace tarq::wcstream {
namespace {

namespace diagnostics = agent_messages::diagnostics;

// How the encode thread's pool job ended.
struct ThreadEnd {
    std::optional<std::string> panic;
    bool cancelled = false;  // the job was cancelled before it began
};

AgentMessage diagnostic(const WebCodecsInputs& in, std::string code, std::string severity, std::string message) {
    return AgentMessage{AgentMessage::RemoteDesktopDiagnostic{in.device_id, in.session_id, std::move(code),
                                                              std::move(severity), std::move(message), Envelope{}}};
}

AgentMessage dark_diagnostic(const WebCodecsInputs& in, codec::DarkFrameTransition t) {
    if (t == codec::DarkFrameTransition::BecameDark)
        return AgentMessage{agent_messages::make_diagnostic(in.device_id, in.session_id, diagnostics::capture_dark_frames,
                                                            std::string(diagnostics::capture_dark_frames_message))};
    return AgentMessage{agent_messages::make_diagnostic(in.device_id, in.session_id,
                                                        diagnostics::capture_frames_recovered,
                                                        std::string(diagnostics::capture_frames_recovered_message))};
}

}  // namespace

uint32_t effective_fps(uint32_t target_fps) { return target_fps == 0 ? 1 : std::min(target_fps, kMaxFps); }

boost::asio::awaitable<Status> run_webcodecs_stream(WebCodecsInputs in) {
    if (!in.stop) in.stop = std::make_shared<std::atomic<bool>>(false);
    const uint32_t fps = effective_fps(in.target_fps);
    TARQ_DEBUG(kTarget, "opening capture backend for WebCodecs session", {"session_id", in.session_id});
    // Opening may wait on the capture framework: it runs on the pool.
    auto opening = runtime::spawn_blocking([&in] { return in.open_backend(in.capture_backend); });
    auto opened = co_await std::move(opening);
    if (!opened.ok())
        co_return std::move(opened).error().context("opening capture backend for WebCodecs remote desktop");
    std::unique_ptr<codec::CaptureBackend> backend = std::move(opened).value();

    std::vector<DisplayInfo> displays = backend->displays();
    TARQ_DEBUG(kTarget, "enumerated displays", {"session_id", in.session_id}, {"display_count", displays.size()},
               {"displays", logging::debug([&] {
                    std::string out;
                    DisplayInfo::serialize_list(out, displays);
                    return out.substr(std::min<size_t>(out.size(), 12));  // without `,"displays":`
                }())});
    if (displays.empty()) {
        std::string text = "no displays available for WebCodecs remote desktop";
        if (const auto& reason = backend->unavailable_reason()) text += ": " + *reason;
        co_return Error(text);
    }

    DisplayInfo current = displays.front();
    if (in.display_id && *in.display_id != current.id) {
        const uint32_t wanted = *in.display_id;
        auto selecting = runtime::spawn_blocking([&backend, wanted] { return backend->select_display(wanted); });
        auto moved = co_await std::move(selecting);
        if (!moved.ok()) {
            TARQ_WARN(kTarget, "failed to select requested display at WebCodecs session start; using default",
                      {"session_id", in.session_id}, {"requested_display_id", wanted},
                      {"error", logging::display(moved.error().outermost())});
        } else if (!*moved) {
            TARQ_WARN(kTarget, "requested display not found at WebCodecs session start; using default",
                      {"session_id", in.session_id}, {"requested_display_id", wanted});
        } else {
            for (const auto& d : backend->displays())
                if (d.id == wanted) current = d;
        }
    }

    auto [encode_w, encode_h] =
        codec::fit_encode_dimensions(in.target_width, in.target_height, current.width, current.height);
    TARQ_INFO(kTarget, "starting WebCodecs encode loop", {"session_id", in.session_id},
              {"codec", logging::display(std::string(wire::wire_string(in.codec)))},
              {"target_width", in.target_width}, {"target_height", in.target_height},
              {"capture_width", current.width}, {"capture_height", current.height}, {"encode_width", encode_w},
              {"encode_height", encode_h}, {"fps", fps});
    {
        auto announcing =
            in.outbound.send(AgentMessage{AgentMessage::RemoteDesktopDisplays{in.device_id, in.session_id,
                                                                              displays, Envelope{}}});
        (void)co_await std::move(announcing);
    }

    auto [events_tx, events_rx] = bounded_queue::make<WebCodecsEvent>(kEventChannelCapacity);
    auto failure = std::make_shared<ThreadFailureSlot>();
    auto thread_in = std::make_shared<EncodeThreadInputs>(EncodeThreadInputs{
        in.session_id, std::move(backend), std::move(events_tx), failure, in.stop, in.display_selection,
        current.width, current.height, encode_w, encode_h, fps, in.target_width, in.target_height, in.codec,
        in.timings, in.registry});
    auto [end_tx, end_rx] = bounded_queue::make<ThreadEnd>(1);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    runtime::detail::submit_blocking([thread_in, cancelled, end_tx]() mutable {
        ThreadEnd end;
        if (cancelled->load(std::memory_order_acquire)) {
            end.cancelled = true;
            thread_in.reset();  // releases the back-end and the event sender
        } else {
            try {
                webcodecs_encode_thread(std::move(*thread_in));
            } catch (...) {
                end.panic = crashlog::panic_payload_message(std::current_exception());
            }
        }
        (void)end_tx.send_blocking(std::move(end));
        end_tx.reset();
    });
    thread_in.reset();
    end_tx.reset();

    std::string base64;
    base64.reserve(kBase64Reserve);
    uint64_t sent_chunks = 0;
    for (;;) {
        if (in.stop && in.stop->load(std::memory_order_acquire)) {
            TARQ_INFO(kTarget, "WebCodecs session cancel requested; ending forward loop", {"session_id", in.session_id});
            break;
        }
        auto receiving = events_rx.receive();
        std::optional<WebCodecsEvent> event = co_await std::move(receiving);
        if (!event) break;
        if (auto* packet = std::get_if<encode::ffmpeg::EncodedPacket>(&*event)) {
            remote_desktop::base64_encode(packet->data, base64);
            AgentMessage chunk{AgentMessage::RemoteDesktopVideoChunk{in.device_id, in.session_id, packet->width,
                                                                     packet->height, in.codec, packet->is_keyframe,
                                                                     base64, Envelope{}}};
            auto sending = in.outbound.send(std::move(chunk));
            auto sent = co_await std::move(sending);
            if (!sent.ok()) {
                TARQ_INFO(kTarget, "WebSocket sender dropped; ending WebCodecs session", {"session_id", in.session_id},
                          {"sent_chunks", sent_chunks});
                break;
            }
            if (++sent_chunks == 1)
                TARQ_INFO(kTarget, "sent first WebCodecs video chunk", {"session_id", in.session_id});
        } else if (auto* dark = std::get_if<codec::DarkFrameTransition>(&*event)) {
            if (*dark == codec::DarkFrameTransition::Unchanged) continue;
            auto sending = in.outbound.send(dark_diagnostic(in, *dark));
            (void)co_await std::move(sending);
        } else {
            auto& d = std::get<Diagnostic>(*event);
            auto sending = in.outbound.send(diagnostic(in, std::move(d.code), std::move(d.severity), std::move(d.message)));
            (void)co_await std::move(sending);
        }
    }

    if (in.stop) in.stop->store(true, std::memory_order_release);
    events_rx.close();  // a thread waiting to hand over an event fails its send and ends
    cancelled->store(true, std::memory_order_release);
    auto joining = end_rx.receive();
    std::optional<ThreadEnd> end = co_await std::move(joining);

    if (end && end->panic) {
        TARQ_ERROR(kTarget, "WebCodecs encode thread panicked", {"session_id", in.session_id},
                   {"message", *end->panic});
        co_return Error(*end->panic).context("WebCodecs encode thread panicked");
    }
    if (!end || end->cancelled) {
        TARQ_DEBUG(kTarget, "WebCodecs encode thread join error (likely cancelled)", {"session_id", in.session_id},
                   {"join_err", logging::display(end ? "task was cancelled" : "task was dropped")});
    }
    if (auto text = failure->take()) co_return Error(*text).context("WebCodecs encode thread failed");
    TARQ_INFO(kTarget, "WebCodecs encode loop ended", {"session_id", in.session_id}, {"sent_chunks", sent_chunks});
    co_return Ok{};
}

}  // namespace tarq::wcstream
