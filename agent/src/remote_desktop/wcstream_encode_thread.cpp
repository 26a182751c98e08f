// The WebCodecs encode thread: one pass per frame interval takes the newest frame, follows display switches and
// capture resizes by opening a fresh encoder, encodes and hands every packet to the stream.
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "remote_desktop/wcstream.hpp"
#include "remote_desktop/wcstream_log_target.hpp"

namespace tarq::wcstream {
namespace {

constexpr uint32_t kLargePixels = 1920 * 1080;

using Clock = std::chrono::steady_clock;
using encode::ffmpeg::EncoderConfig;
using encode::ffmpeg::VideoEncoder;
namespace diagnostics = agent_messages::diagnostics;

struct PendingDisplaySwitch {
    uint32_t display_id = 0;
    Clock::time_point next_attempt;
    Clock::time_point deadline;
};

Diagnostic make(const agent_messages::diagnostics::Code& code, std::string message) {
    return Diagnostic{std::string(code.code), std::string(code.severity), std::move(message)};
}

class EncodeLoop {
public:
    explicit EncodeLoop(EncodeThreadInputs& in) : in_(in), interval_(codec::frame_interval(in.fps)) {}

    void run() {
        EncoderConfig cfg = config_for(in_.capture_width, in_.capture_height, in_.encode_width, in_.encode_height);
        TARQ_DEBUG(kTarget, "opening WebCodecs encoder", {"session_id", in_.session_id},
                   {"initial_cfg", logging::debug(cfg.debug())});
        auto opened = VideoEncoder::open(cfg, *in_.registry);
        if (!opened.ok()) {
            std::string text = opened.error().chain_text();
            TARQ_ERROR(kTarget, "opening WebCodecs encoder failed", {"session_id", in_.session_id},
                       {"error", logging::display(text)});
            in_.failure->put(std::move(text));
            return;
        }
        encoder_.emplace(std::move(opened).value());
        capture_w_ = in_.capture_width;
        capture_h_ = in_.capture_height;
        TARQ_INFO(kTarget, "WebCodecs encoder opened", {"session_id", in_.session_id}, {"capture_w", capture_w_},
                  {"capture_h", capture_h_});
        if (!send(make(diagnostics::wc_encoder_opened,
                       diagnostics::wc_encoder_opened_message(capture_w_, capture_h_, cfg.width, cfg.height,
                                                              in_.fps))))
            return;
        // The back-end's calls block this thread directly; no runtime handle is needed to drive them.
        while (pass()) {
        }
    }

private:
    EncoderConfig config_for(uint32_t cw, uint32_t ch, uint32_t ew, uint32_t eh) const {
        return EncoderConfig{in_.codec, ew, eh, cw, ch, in_.fps, starting_bitrate(in_.codec, ew, eh)};
    }

    bool send(WebCodecsEvent event) { return in_.events.send_blocking(std::move(event)).ok(); }
    bool send_or_end(WebCodecsEvent event) {
        if (send(std::move(event))) return true;
        TARQ_DEBUG(kTarget, "event channel receiver dropped, ending encode thread", {"session_id", in_.session_id});
        return false;
    }

    // One pass; false ends the thread.
    bool pass() {
        const auto start = Clock::now();
        if (in_.stop && in_.stop->load(std::memory_order_acquire)) return false;
        if (in_.display_selection) {
            if (auto id = in_.display_selection->take())
                pending_ = PendingDisplaySwitch{*id, start, start + in_.timings.switch_window};
        }
        if (pending_ && start >= pending_->next_attempt && !attempt_switch()) return false;
        bool go_on = capture_and_encode();
        if (go_on && in_.timings.pacing) codec::sleep_until_frame_due(start, interval_);
        return go_on;
    }

    bool attempt_switch() {
        const uint32_t id = pending_->display_id;
        auto moved = in_.backend->select_display(id);
        auto now = Clock::now();
        if (!moved.ok()) {
            if (now < pending_->deadline) {
                pending_->next_attempt = now + in_.timings.switch_retry;
                TARQ_DEBUG(kTarget, "failed to switch capture display; will retry",
                           {"error", logging::display(moved.error().outermost())}, {"display_id", id});
                return true;
            }
            TARQ_WARN(kTarget, "giving up on display switch after retry window elapsed",
                      {"error", logging::display(moved.error().outermost())}, {"display_id", id});
            pending_.reset();
            return send(make(diagnostics::display_switch_failed,
                             diagnostics::display_switch_failed_message(moved.error().chain_text())));
        }
        pending_.reset();
        if (!*moved) return true;
        const DisplayInfo* entry = nullptr;
        for (const auto& d : in_.backend->displays())
            if (d.id == id) entry = &d;
        if (entry == nullptr) return true;
        const uint32_t cw = entry->width;
        const uint32_t ch = entry->height;
        auto [ew, eh] = codec::fit_encode_dimensions(in_.target_width, in_.target_height, cw, ch);
        TARQ_INFO(kTarget, "reopening WebCodecs encoder for display switch", {"session_id", in_.session_id},
                  {"display_id", id}, {"old_capture_w", capture_w_}, {"old_capture_h", capture_h_},
                  {"new_capture_w", cw}, {"new_capture_h", ch}, {"new_encode_w", ew}, {"new_encode_h", eh});
        auto opened = VideoEncoder::open(config_for(cw, ch, ew, eh), *in_.registry);
        if (!opened.ok()) {
            TARQ_ERROR(kTarget, "reopening WebCodecs encoder after display switch",
                       {"error", logging::display(opened.error().outermost())});
            return true;
        }
        TARQ_INFO(kTarget, "switched WebCodecs capture to new display", {"display_id", id}, {"width", ew},
                  {"height", eh});
        encoder_.emplace(std::move(opened).value());
        capture_w_ = cw;
        capture_h_ = ch;
        return true;
    }

    bool capture_and_encode() {
        auto captured = codec::next_frame(*in_.backend);
        if (!captured.ok()) {
            auto now = Clock::now();
            if (!last_warning_ || now - *last_warning_ >= in_.timings.warn_interval) {
                TARQ_WARN(kTarget, "WebCodecs capture failed", {"session_id", in_.session_id},
                          {"error", captured.error()});
                last_warning_ = now;
            } else {
                TARQ_DEBUG(kTarget, "WebCodecs capture failed (suppressed)", {"session_id", in_.session_id},
                           {"error", captured.error()});
            }
            return true;
        }
        if (!captured->has_value()) {
            TARQ_TRACE(kTarget, "no frame available from capture backend", {"session_id", in_.session_id});
            return true;
        }
        codec::CapturedFrame frame = std::move(**captured);
        const bool go_on = encode_frame(frame);
        in_.backend->recycle(std::move(frame));
        return go_on;
    }

    // Follows a change of the capture size, encodes the frame and hands its packets on; false ends the thread.
    bool encode_frame(const codec::CapturedFrame& frame) {
        TARQ_TRACE(kTarget, "captured frame", {"session_id", in_.session_id}, {"width", frame.width},
                   {"height", frame.height});
        if (auto t = dark_.observe(frame); t != codec::DarkFrameTransition::Unchanged && !send_or_end(t)) return false;

        if (frame.width != capture_w_ || frame.height != capture_h_) {
            TARQ_WARN(kTarget, "capture dimensions changed; reopening WebCodecs encoder", {"session_id", in_.session_id},
                      {"old_w", capture_w_}, {"old_h", capture_h_}, {"new_w", frame.width}, {"new_h", frame.height});
            auto [ew, eh] = codec::fit_encode_dimensions(in_.target_width, in_.target_height, frame.width, frame.height);
            auto opened = VideoEncoder::open(config_for(frame.width, frame.height, ew, eh), *in_.registry);
            if (!opened.ok()) {
                TARQ_WARN(kTarget, "failed to reopen WebCodecs encoder after capture resize; skipping frame",
                          {"session_id", in_.session_id}, {"error", opened.error()});
                return true;
            }
            encoder_.emplace(std::move(opened).value());
            capture_w_ = frame.width;
            capture_h_ = frame.height;
            // A failed send here is noticed by the next packet's send.
            (void)send(make(diagnostics::wc_encoder_resized,
                            diagnostics::wc_encoder_resized_message(frame.width, frame.height, ew, eh)));
        }

        auto packets = encoder_->encode(frame.rgba);
        if (!packets.ok()) {
            TARQ_WARN(kTarget, "WebCodecs encode failed", {"session_id", in_.session_id}, {"error", packets.error()});
            return true;
        }
        TARQ_TRACE(kTarget, "encoded frame", {"session_id", in_.session_id}, {"packet_count", packets->size()});
        for (auto& p : *packets) {
            TARQ_TRACE(kTarget, "encoder produced packet", {"session_id", in_.session_id},
                       {"is_keyframe", p.is_keyframe}, {"is_config", p.is_config}, {"bytes", p.data.size()});
            if (!send_or_end(std::move(p))) return false;
        }
        return true;
    }

    EncodeThreadInputs& in_;
    std::chrono::milliseconds interval_;
    std::optional<VideoEncoder> encoder_;
    uint32_t capture_w_ = 0;
    uint32_t capture_h_ = 0;
    codec::DarkFrameDetector dark_;
    std::optional<PendingDisplaySwitch> pending_;
    std::optional<Clock::time_point> last_warning_;
};

}  // namespace

uint32_t starting_bitrate(VideoCodec codec, uint32_t width, uint32_t height) {
    const bool large = width * height >= kLargePixels;  // 32-bit product, as the sizes never come near overflow
    switch (codec) {
        case VideoCodec::H264Software: return large ? 4000 : 2000;
        case VideoCodec::H264Hardware: return large ? 2500 : 1500;
        case VideoCodec::H265Hardware: return large ? 1500 : 1000;
        case VideoCodec::Vp9: return 2500;
        case VideoCodec::Av1: return 1200;
    }
    return 2000;
}

void webcodecs_encode_thread(EncodeThreadInputs in) {
    EncodeLoop loop(in);
    loop.run();
    // Returning releases the encoder, the back-end and this end of the event channel.
}

}  // namespace tarq::wcstream
