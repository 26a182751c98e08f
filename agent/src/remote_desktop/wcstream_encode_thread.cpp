// The WebCodecs encode thread: one pass per frame interval takes the newest frame, follows display switches and
// capture resizes by opening a fresh encoder, encodes and hands every packet to the stream.
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "remote_desktop/wcstream.hpp"
#include "remote_desktop/wcstream_log_target.hpp"

namespace tarq::wcstream {
namespace {

using Clock = std::chrono::steady_clock;
using capture_loop::DisplaySwitch;
using encode::ffmpeg::EncoderConfig;
using encode::ffmpeg::VideoEncoder;
namespace diagnostics = agent_messages::diagnostics;

constexpr capture_loop::SwitchTexts kSwitchTexts{kTarget, "failed to switch capture display; will retry",
                                                 "giving up on display switch after retry window elapsed"};
constexpr capture_loop::CaptureFailureTexts kCaptureFailureTexts{kTarget, "WebCodecs capture failed",
                                                                 "WebCodecs capture failed (suppressed)"};

Diagnostic make(const agent_messages::diagnostics::Code& code, std::string message) {
    return Diagnostic{std::string(code.code), std::string(code.severity), std::move(message)};
}

class EncodeLoop {
public:
    explicit EncodeLoop(EncodeThreadInputs& in)
        : in_(in), pace_(codec::frame_interval(in.fps)), switcher_(kSwitchTexts, in.session_id, in.timings),
          capture_failures_(kCaptureFailureTexts, in.session_id, in.timings.warn_interval) {}

    void run() {
        EncoderConfig cfg = config_for(in_.encode_size, in_.capture_size);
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
        capture_ = in_.capture_size;
        TARQ_INFO(kTarget, "WebCodecs encoder opened", {"session_id", in_.session_id}, {"capture_w", capture_.width},
                  {"capture_h", capture_.height});
        if (!send(make(diagnostics::wc_encoder_opened,
                       diagnostics::wc_encoder_opened_message(capture_.width, capture_.height, cfg.width, cfg.height,
                                                              in_.fps))))
            return;
        // The back-end's calls block this thread directly; no runtime handle is needed to drive them.
        while (pass()) {
        }
    }

private:
    EncoderConfig config_for(FrameSize encode_size, FrameSize capture_size) const {
        return capture_loop::encoder_config(in_.codec, encode_size, capture_size, in_.fps);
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
        follow_link();
        auto switched = switcher_.step(in_.display_selection.get(), *in_.backend);
        if (auto* moved = std::get_if<DisplaySwitch::Moved>(&switched)) {
            follow_switch(moved->display_id);
        } else if (auto* gave_up = std::get_if<DisplaySwitch::GaveUp>(&switched)) {
            if (!send(make(diagnostics::display_switch_failed,
                           diagnostics::display_switch_failed_message(gave_up->error.chain_text()))))
                return false;
        }
        bool go_on = capture_and_encode();
        if (go_on && in_.timings.pacing) codec::sleep_until_frame_due(start, pace_.interval());
        return go_on;
    }

    // Slower while the link holds pictures up, and a key frame next once the stream has skipped a delta.
    void follow_link() {
        if (!in_.link) return;
        const auto news = in_.link->take();
        capture_loop::LinkFeedback::apply(news, pace_);
        if (news.key_frame && encoder_) encoder_->request_keyframe();
    }

    // The capture is on display `id` now: a fresh encoder for its size (the old one stays when none opens).
    void follow_switch(uint32_t id) {
        auto entry = capture_loop::listed_display(*in_.backend, id);
        if (!entry) return;
        const FrameSize capture_size{entry->width, entry->height};
        const FrameSize encode_size = codec::fit_encode_dimensions(in_.target_size, capture_size);
        TARQ_INFO(kTarget, "reopening WebCodecs encoder for display switch", {"session_id", in_.session_id},
                  {"display_id", id}, {"old_capture_w", capture_.width}, {"old_capture_h", capture_.height},
                  {"new_capture_w", capture_size.width}, {"new_capture_h", capture_size.height},
                  {"new_encode_w", encode_size.width}, {"new_encode_h", encode_size.height});
        auto opened = VideoEncoder::open(config_for(encode_size, capture_size), *in_.registry);
        if (!opened.ok()) {
            TARQ_ERROR(kTarget, "reopening WebCodecs encoder after display switch",
                       {"error", opened.error()});
            return;
        }
        TARQ_INFO(kTarget, "switched WebCodecs capture to new display", {"display_id", id},
                  {"width", encode_size.width}, {"height", encode_size.height});
        encoder_.emplace(std::move(opened).value());
        capture_ = capture_size;
    }

    bool capture_and_encode() {
        auto captured = codec::next_frame(*in_.backend);
        if (!captured.ok()) {
            capture_failures_.failed(captured.error());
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

        const FrameSize size{frame.width, frame.height};
        if (size != capture_) {
            TARQ_WARN(kTarget, "capture dimensions changed; reopening WebCodecs encoder", {"session_id", in_.session_id},
                      {"old_w", capture_.width}, {"old_h", capture_.height}, {"new_w", size.width},
                      {"new_h", size.height});
            const FrameSize encode_size = codec::fit_encode_dimensions(in_.target_size, size);
            auto opened = VideoEncoder::open(config_for(encode_size, size), *in_.registry);
            if (!opened.ok()) {
                TARQ_WARN(kTarget, "failed to reopen WebCodecs encoder after capture resize; skipping frame",
                          {"session_id", in_.session_id}, {"error", opened.error()});
                return true;
            }
            encoder_.emplace(std::move(opened).value());
            capture_ = size;
            // A failed send here is noticed by the next packet's send.
            (void)send(make(diagnostics::wc_encoder_resized,
                            diagnostics::wc_encoder_resized_message(size.width, size.height, encode_size.width,
                                                                    encode_size.height)));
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
    capture_loop::LinkPace pace_;
    DisplaySwitch switcher_;
    capture_loop::CaptureFailureLog capture_failures_;
    std::optional<VideoEncoder> encoder_;
    FrameSize capture_;  // what the encoder was opened for
    codec::DarkFrameDetector dark_;
};

}  // namespace

void webcodecs_encode_thread(EncodeThreadInputs in) {
    EncodeLoop loop(in);
    loop.run();
    // Returning releases the encoder, the back-end and this end of the event channel.
}

}  // namespace tarq::wcstream
