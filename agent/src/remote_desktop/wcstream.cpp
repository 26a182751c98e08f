#include "remote_desktop/wcstream.hpp"

#include <exception>

#include "logging/logging.hpp"
#include "common/base64.hpp"
#include "common/crashlog.hpp"
#include "common/loop_thread.hpp"
#include "common/runtime.hpp"
#include "remote_desktop/wcstream_log_target.hpp"

namespace tarq::wcstream {
namespace {

namespace diagnostics = agent_messages::diagnostics;

constexpr capture_loop::OpenTexts kOpenTexts{"opening capture backend for WebCodecs remote desktop",
                                             "no displays available for WebCodecs remote desktop"};
constexpr capture_loop::StartTexts kStartTexts{
    kTarget, "failed to select requested display at WebCodecs session start; using default",
    "requested display not found at WebCodecs session start; using default"};
constexpr capture_loop::ThreadTexts kThreadTexts{kTarget, "WebCodecs encode thread panicked",
                                                 "WebCodecs encode thread join error (likely cancelled)"};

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

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Status> run_webcodecs_stream(WebCodecsInputs in) {
    if (!in.stop) in.stop = std::make_shared<std::atomic<bool>>(false);
    const uint32_t fps = effective_fps(in.target_fps);
    TARQ_DEBUG(kTarget, "opening capture backend for WebCodecs session", {"session_id", in.session_id});
    // Opening and a display switch may wait on the capture framework: they run on the pool.
    auto opening = runtime::spawn_blocking(
        [&in] { return capture_loop::open_capture(in.open_backend, in.capture_backend, kOpenTexts); });
    Result<capture_loop::OpenedCapture> opened = co_await std::move(opening);
    if (!opened.ok()) co_return std::move(opened).error();
    std::unique_ptr<codec::CaptureBackend> backend = std::move(opened->backend);
    const std::vector<DisplayInfo> displays = std::move(opened->displays);
    TARQ_DEBUG(kTarget, "enumerated displays", {"session_id", in.session_id}, {"display_count", displays.size()},
               {"displays", logging::debug([&] {
                    std::string out;
                    DisplayInfo::serialize_list(out, displays);
                    return out.substr(std::min<size_t>(out.size(), 12));  // without `,"displays":`
                }())});

    DisplayInfo current = displays.front();
    if (in.display_id && *in.display_id != current.id) {
        auto choosing = runtime::spawn_blocking([&] {
            return capture_loop::start_display(*backend, displays, in.display_id, kStartTexts, in.session_id);
        });
        current = co_await std::move(choosing);
    }
    const codec::FrameSize capture_size{current.width, current.height};
    const codec::FrameSize target_size{in.target_width, in.target_height};
    const codec::FrameSize encode_size = codec::fit_encode_dimensions(target_size, capture_size);
    TARQ_INFO(kTarget, "starting WebCodecs encode loop", {"session_id", in.session_id},
              {"codec", logging::display(std::string(wire::wire_string(in.codec)))},
              {"target_width", in.target_width}, {"target_height", in.target_height},
              {"capture_width", capture_size.width}, {"capture_height", capture_size.height},
              {"encode_width", encode_size.width}, {"encode_height", encode_size.height}, {"fps", fps});
    {
        auto announcing =
            in.outbound.send(AgentMessage{AgentMessage::RemoteDesktopDisplays{in.device_id, in.session_id,
                                                                              displays, Envelope{}}});
        (void)co_await std::move(announcing);
    }

    auto [events_tx, events_rx] = bounded_queue::make<WebCodecsEvent>(kEventChannelCapacity);
    auto failure = std::make_shared<ThreadFailureSlot>();
    EncodeThreadInputs thread_in;
    thread_in.session_id = in.session_id;
    thread_in.backend = std::move(backend);
    thread_in.events = std::move(events_tx);
    thread_in.failure = failure;
    thread_in.stop = in.stop;
    thread_in.display_selection = in.display_selection;
    thread_in.capture_size = capture_size;
    thread_in.encode_size = encode_size;
    thread_in.fps = fps;
    thread_in.target_size = target_size;
    thread_in.codec = in.codec;
    thread_in.timings = in.timings;
    thread_in.registry = in.registry;
    auto link = thread_in.link;
    auto thread = runtime::LoopThread::start(
        "WebCodecs encode", [inputs = std::make_shared<EncodeThreadInputs>(std::move(thread_in))] {
            webcodecs_encode_thread(std::move(*inputs));
        });
    if (!thread.ok()) co_return std::move(thread).error();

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
            base64.clear();
            base64::encode_into(base64, packet->data);
            AgentMessage chunk{AgentMessage::RemoteDesktopVideoChunk{in.device_id, in.session_id, packet->width,
                                                                     packet->height, in.codec, packet->is_keyframe,
                                                                     base64, Envelope{}}};
            // A chunk that has not left yet gives way to a key frame; a delta that cannot wait is given up, and
            // the thread asked for a key frame.
            auto sent = in.outbound.send_latest(std::move(chunk));
            if (!sent.ok()) {
                TARQ_INFO(kTarget, "WebSocket sender dropped; ending WebCodecs session", {"session_id", in.session_id},
                          {"sent_chunks", sent_chunks});
                break;
            }
            link->tell(sent.outcome(), packet->is_keyframe);
            if (sent.dropped()) continue;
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
    thread->cancel();
    auto joining = thread->join();
    const runtime::ThreadEnd end = co_await std::move(joining);
    if (Status ended = capture_loop::report_thread_end(end, kThreadTexts, in.session_id); !ended.ok())
        co_return ended;
    if (auto text = failure->take()) co_return Error(*text).context("WebCodecs encode thread failed");
    TARQ_INFO(kTarget, "WebCodecs encode loop ended", {"session_id", in.session_id}, {"sent_chunks", sent_chunks});
    co_return Ok{};
}
#pragma GCC diagnostic pop

}  // namespace tarq::wcstream
