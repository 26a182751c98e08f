// The WebRTC media pipeline: the encode loop of one session (state handler, capture, displays, the encode thread,
// one track sample per packet) and the encode thread (display switching, bitrate-limit scaling, pacing).
#include <exception>

#include "logging/logging.hpp"
#include "remote_desktop/wcstream.hpp"
#include "remote_desktop/webrtc_peer.hpp"
#include "common/crashlog.hpp"
#include "common/loop_thread.hpp"
#include "common/runtime.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::webrtc {
namespace {

using Clock = std::chrono::steady_clock;
using encode::ffmpeg::EncodedPacket;
using encode::ffmpeg::EncoderConfig;
using encode::ffmpeg::VideoEncoder;

// Wording handed to the shared capture_loop helpers: the "no displays" text goes to open_capture,
// the thread texts below to report_thread_end once the thread has been joined.
constexpr capture_loop::OpenTexts kOpenTexts{{}, "no displays available for capture"};
constexpr capture_loop::ThreadTexts kThreadTexts{kLogTarget, "WebRTC encode thread panicked",
                                                 "WebRTC encode thread join error (likely cancelled)"};

// Runs wholly on the encode thread, so its own members need no locking. What other threads change
// arrives through in_: the stop and keyframe flags, the bitrate limit, the display choice and the
// packet queue.
class EncodeThread {
public:
    explicit EncodeThread(WebrtcThreadInputs& in) : in_(in), interval_(codec::frame_interval(in.fps)) {}

    // A failed open just returns. The packet sender is then released with the inputs, the
    // coroutine's receive() comes back empty and the stream ends there. The encoder is opened at
    // the unscaled size, and the first pass runs adapt() before any frame is encoded.
    void run() {
        auto opened = VideoEncoder::open(config_for(in_.encode_size, in_.capture_size), *in_.registry);
        if (!opened.ok()) {
            TARQ_ERROR(kLogTarget, "opening encoder", {"error", opened.error()});
            return;
        }
        encoder_.emplace(std::move(opened).value());
        base_ = in_.base_size;
        while (pass()) {
        }
    }

private:
    // Used for the first open and for the reopen after a display switch, so codec and frame rate
    // stay the same across encoders and only the two sizes differ.
    EncoderConfig config_for(FrameSize encode_size, FrameSize capture_size) const {
        return capture_loop::encoder_config(in_.codec, encode_size, capture_size, in_.fps);
    }

    // One frame's worth of work; false ends the thread. Capture and encode errors are logged and
    // return true after sleeping out the frame, so a lasting failure retries at the frame rate
    // instead of spinning. The stop flag is read once per pass, so a stop takes effect at the
    // start of the next one.
    bool pass() {
        const auto start = Clock::now();
        if (in_.stop && in_.stop->load(std::memory_order_acquire)) return false;
        if (in_.display_selection) {
            if (auto id = in_.display_selection->take()) switch_display(*id);
        }
        // Has to follow the display switch: a reopened encoder starts at the full fitted size with
        // config_for's bitrate, and this call brings it under the current limit before it sees a
        // frame.
        adapt();
        auto captured = codec::next_frame(*in_.backend);
        if (!captured.ok()) {
            TARQ_WARN(kLogTarget, "capture failed", {"error", captured.error()});
            codec::sleep_until_frame_due(start, interval_);
            return true;
        }
        // No frame this time, with no error. Returning before the keyframe flag is read leaves a
        // pending request in place for the pass that does have a frame to encode.
        if (!captured->has_value()) {
            codec::sleep_until_frame_due(start, interval_);
            return true;
        }
        // exchange reads and clears in one step, so a request raised after this point is kept for
        // a later pass, and several raised before it become one keyframe.
        if (in_.keyframe_wanted && in_.keyframe_wanted->exchange(false, std::memory_order_acq_rel))
            encoder_->request_keyframe();
        auto packets = encoder_->encode((*captured)->rgba);
        // The frame goes back to the back-end before the encode result is checked, so a failed
        // encode returns its buffer too. It must come after encode(), which reads the pixels.
        in_.backend->recycle(std::move(**captured));
        if (!packets.ok()) {
            TARQ_WARN(kLogTarget, "encode failed", {"error", packets.error()});
            codec::sleep_until_frame_due(start, interval_);
            return true;
        }
        // One frame may yield no packets or several. send_blocking waits while the queue is full,
        // which holds capture back to the pace of the track; closing the receiver is what wakes
        // it.
        for (auto& p : *packets) {
            if (!in_.packets.send_blocking(std::move(p)).ok()) return false;  // the loop is gone
        }
        codec::sleep_until_frame_due(start, interval_);
        return true;
    }

    void switch_display(uint32_t id) {
        auto moved = in_.backend->select_display(id);
        if (!moved.ok()) {
            TARQ_WARN(kLogTarget, "failed to switch WebRTC capture display",
                      {"error", moved.error()}, {"display_id", id});
            return;
        }
        // False means the back-end did not move, so the running encoder still matches the captured
        // size and is kept.
        if (!*moved) return;
        auto entry = capture_loop::listed_display(*in_.backend, id);
        if (!entry) return;
        const FrameSize capture_size{entry->width, entry->height};
        const FrameSize encode_size = codec::fit_encode_dimensions(in_.target_size, capture_size);
        auto opened = VideoEncoder::open(config_for(encode_size, capture_size), *in_.registry);
        if (!opened.ok()) {
            TARQ_ERROR(kLogTarget, "reopening WebRTC encoder after display switch",
                       {"error", opened.error()});
            return;
        }
        TARQ_INFO(kLogTarget, "switched WebRTC capture to new display", {"display_id", id},
                  {"width", encode_size.width}, {"height", encode_size.height});
        // The replacement is already open here, so the old encoder is dropped only once there is
        // another to take over. base_ changes with it, because adapt() scales from base_ and would
        // otherwise resize to the previous display's shape.
        encoder_.emplace(std::move(opened).value());
        base_ = encode_size;
    }

    // The bitrate limit's size and bitrate, applied when they differ from the encoder's.
    void adapt() {
        // Without a shared limit the encoder's own bitrate stands in: the bitrate comparison below
        // then finds nothing to change, though the size is still chosen from that value.
        const uint32_t limit = in_.bitrate ? in_.bitrate->get() : encoder_->config().bitrate_kbps;
        // Scaled from base_, not from the encoder's current size, so repeated passes at one limit
        // give the same size rather than shrinking further, and raising the limit restores the
        // full size.
        const auto [w, h] = adapted_size(base_, limit);
        const auto& cfg = encoder_->config();
        if (w != cfg.width || h != cfg.height) {
            if (auto r = encoder_->set_resolution(w, h); r.ok()) {
                TARQ_INFO(kLogTarget, "remote desktop encoder resolution updated", {"width", w}, {"height", h});
            } else {
                TARQ_WARN(kLogTarget, "remote desktop encoder resolution update failed",
                          {"error", r.error()}, {"width", w}, {"height", h});
            }
        }
        // The configuration is read again here because the resize above may have altered it.
        if (limit != encoder_->config().bitrate_kbps) {
            if (auto r = encoder_->set_bitrate(limit); r.ok()) {
                TARQ_INFO(kLogTarget, "remote desktop encoder bitrate updated", {"max_bitrate_kbps", limit});
            } else {
                TARQ_WARN(kLogTarget, "remote desktop encoder bitrate update failed",
                          {"error", r.error()}, {"max_bitrate_kbps", limit});
            }
        }
    }

    // Borrowed from webrtc_encode_thread, whose parameter outlives this object.
    WebrtcThreadInputs& in_;
    std::chrono::milliseconds interval_;
    // Empty until run() has opened it; pass() and its helpers dereference it unchecked, so they
    // may run only after that.
    std::optional<VideoEncoder> encoder_;
    FrameSize base_;
};

}  // namespace

// Steps by limit in kbit/s: 1201 and above keeps full size, 601 to 1200 gives three quarters per
// side, 600 and below gives half.
float size_scale_for(uint32_t limit_kbps) {
    if (limit_kbps >= 1201) return 1.0f;
    if (limit_kbps >= 601) return 0.75f;
    return 0.5f;
}

// Both sides come out even and at least 2. A base of 1366x768 at 600 kbit/s halves to 683x384, and
// clearing the low bit makes it 682x384; a side of 3 would scale to 1 and is raised to 2.
FrameSize adapted_size(FrameSize base, uint32_t limit_kbps) {
    const float scale = size_scale_for(limit_kbps);
    auto side = [scale](uint32_t v) {
        auto scaled = static_cast<uint32_t>(static_cast<float>(v) * scale);
        return std::max<uint32_t>(scaled, 2) & ~1u;
    };
    return {side(base.width), side(base.height)};
}

void webrtc_encode_thread(WebrtcThreadInputs in) {
    EncodeThread thread(in);
    thread.run();
    // Returning releases the encoder, the back-end (ending the capture) and the packet sender.
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Status> webrtc_encode_loop_with(std::string device_id, std::string session_id,
                                                       WebRtcSession session,
                                                       bounded_queue::Sender<AgentMessage> outbound,
                                                       std::shared_ptr<LatestValue<uint32_t>> display_selection,
                                                       std::optional<LinuxCaptureBackend> capture_backend,
                                                       BackendOpener open_backend,
                                                       const encode::ffmpeg::EncoderRegistry* registry) {
    // 1. The peer-state handler. It raises the stop flag and ends the wait for packets itself, so the stop watcher
    // and the loop's second wait are one step.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Kept apart from stop: stop is for the encode thread, while this one tells the coroutine
    // whether an empty receive means a lost peer or a thread that ended by itself.
    auto peer_closed = std::make_shared<std::atomic<bool>>(false);
    auto [packets_tx, packets_rx] = bounded_queue::make<EncodedPacket>(kPacketChannelCapacity);
    auto closer = packets_rx.closer();
    {
        // The handler lives in the session's shared state: it holds the strand, not the state, so no cycle forms.
        Strand strand = session.peer_connection->shared()->strand;
        // Registered before capture is opened, so a connection lost during that wait is already
        // recorded when the packet loop makes its first check.
        register_peer_state_handler(
            *session.peer_connection,
            [strand, handler_outbound = outbound, stop, peer_closed, closer, device_id,
             session_id](PeerState state) mutable {
                TARQ_INFO(kLogTarget, "peer-connection state change",
                          {"state", logging::display(std::string(peer_state_name(state)))});
                if (state == PeerState::Connected) {
                    AgentMessage notice{AgentMessage::RemoteDesktopDiagnostic{
                        device_id, session_id, "peer_connected", "info", "peer connection established", Envelope{}}};
                    // Takes its values as parameters because a coroutine copies those into its
                    // frame; captures would stay in the lambda object, which is gone once the
                    // handler returns. It is spawned because the handler is a plain function and
                    // cannot await a full queue.
                    auto send_notice = [](bounded_queue::Sender<AgentMessage> to, AgentMessage m) -> boost::asio::awaitable<void> {
                        auto sending = to.send(std::move(m));
                        (void)co_await std::move(sending);
                    };
                    runtime::spawn_detached(strand, "peer state notice",
                                            send_notice(handler_outbound, std::move(notice)));
                } else if (state == PeerState::Disconnected || state == PeerState::Failed ||
                           state == PeerState::Closed) {
                    // Never set back: a Disconnected the stack might recover from still ends the stream.
                    peer_closed->store(true, std::memory_order_release);
                    // Both flags are raised before the queue is closed, so the coroutine woken by
                    // the close finds peer_closed set.
                    stop->store(true, std::memory_order_release);
                    closer.close();
                }
            });
    }

    // 2-4. Capture.
    auto opening = runtime::spawn_blocking(
        [&] { return capture_loop::open_capture(open_backend, capture_backend, kOpenTexts); });
    // The work above borrows this coroutine's parameters by reference, so it has to be awaited
    // while they are still alive.
    Result<capture_loop::OpenedCapture> opened = co_await std::move(opening);
    if (!opened.ok()) co_return std::move(opened).error();
    // Copied, since the display list is moved into the announcement below while the size is still
    // needed for the encoder.
    const DisplayInfo first = opened->displays.front();
    const FrameSize capture_size{first.width, first.height};

    // 5. Displays, before streaming; a closed queue drops them.
    {
        auto announcing = outbound.send(AgentMessage{
            AgentMessage::RemoteDesktopDisplays{device_id, session_id, std::move(opened->displays), Envelope{}}});
        (void)co_await std::move(announcing);
    }
    // 6-7.
    const FrameSize target_size{session.width, session.height};
    const FrameSize encode_size = codec::fit_encode_dimensions(target_size, capture_size);
    TARQ_INFO(kLogTarget, "starting WebRTC encode loop",
              {"self.codec", logging::display(std::string(wire::debug_name(session.codec)))}, {"width", encode_size.width},
              {"height", encode_size.height});

    // 8-10. The thread.
    WebrtcThreadInputs thread_in;
    thread_in.session_id = session_id;
    thread_in.backend = std::move(opened->backend);
    thread_in.stop = stop;
    thread_in.display_selection = display_selection;
    thread_in.bitrate = session.bitrate;
    thread_in.keyframe_wanted = session.peer_connection->shared()->keyframe_wanted;
    // The thread gets the sole sender, the handler holding just a closer. When the thread returns,
    // the sender goes with it and the receive below ends.
    thread_in.packets = std::move(packets_tx);
    thread_in.capture_size = capture_size;
    thread_in.encode_size = encode_size;
    thread_in.fps = session.fps;
    thread_in.target_size = target_size;
    thread_in.base_size = encode_size;
    thread_in.codec = session.codec;
    // A plain pointer that must outlive the thread, not just this coroutine: after a refused
    // sample the coroutine returns without joining.
    thread_in.registry = registry;
    auto thread = runtime::LoopThread::start(
        "WebRTC encode", [inputs = std::make_shared<WebrtcThreadInputs>(std::move(thread_in))] {
            // Moving out of the shared holder makes the thread function the owner, so back-end and
            // sender are released when it returns, not when the closure is destroyed.
            webrtc_encode_thread(std::move(*inputs));
        });
    if (!thread.ok()) co_return std::move(thread).error();

    // 11. One sample per packet until the peer connection is lost or the thread ends.
    const auto interval = codec::frame_interval(session.fps);
    for (;;) {
        // Checked ahead of each receive so that a lost peer ends the loop even with packets still
        // queued.
        if (peer_closed->load(std::memory_order_acquire)) {
            TARQ_INFO(kLogTarget, "peer connection closed, exiting encode loop", {"session_id", session_id});
            break;
        }
        auto receiving = packets_rx.receive();
        std::optional<EncodedPacket> packet = co_await std::move(receiving);
        // Empty either because the state handler closed the queue or because the thread released
        // its sender. Both go on to the join, which tells a normal end from a panic.
        if (!packet) {
            if (peer_closed->load(std::memory_order_acquire)) {
                TARQ_INFO(kLogTarget, "peer connection closed, exiting encode loop", {"session_id", session_id});
            }
            break;
        }
        auto writing = session.video_track->write_sample(std::move(packet->data), interval);
        Status written = co_await std::move(writing);
        if (!written.ok() && session.peer_connection->closed.load(std::memory_order_acquire)) {
            // Closed by the session while this sample was on its way: an end, not a failure.
            TARQ_INFO(kLogTarget, "peer connection closed, exiting encode loop", {"session_id", session_id});
            break;
        }
        if (!written.ok()) {
            packets_rx.close();  // the thread's next send fails and it ends; it is not waited for
            co_return std::move(written).error().context("writing sample to video track");
        }
    }

    // 12. Shutdown order: release the packets first so a thread blocked on a full channel wakes.
    packets_rx.close();
    // With the queue closed, the thread also ends at its next send if the stop flag was never
    // raised.
    thread->cancel();
    auto joining = thread->join();
    const runtime::ThreadEnd end = co_await std::move(joining);
    co_return capture_loop::report_thread_end(end, kThreadTexts, session_id);
}
#pragma GCC diagnostic pop

boost::asio::awaitable<Status> webrtc_encode_loop(std::string device_id, std::string session_id,
                                                  WebRtcSession session, bounded_queue::Sender<AgentMessage> outbound,
                                                  std::shared_ptr<LatestValue<uint32_t>> display_selection,
                                                  std::optional<LinuxCaptureBackend> capture_backend) {
    // Supplies the real capture opener and the system encoder registry; the registry's address is
    // kept by the encode thread, so it has to refer to a lasting object.
    auto running = webrtc_encode_loop_with(std::move(device_id), std::move(session_id), std::move(session),
                                           std::move(outbound), std::move(display_selection), capture_backend,
                                           codec::open_capture_backend, &encode::ffmpeg::system_registry());
    co_return co_await std::move(running);
}

}  // namespace tarq::webrtc
