#include "remote_desktop/capture_loop.hpp"

#include <algorithm>

#include "logging/logging.hpp"

namespace tarq::capture_loop {
namespace {

// Pixels from which an encoder starts at its higher bitrate (1920 x 1080).
constexpr uint32_t kLargePixels = 1920 * 1080;

}  // namespace

void LinkPace::set_target(std::chrono::milliseconds target) {
    target_ = target;
    interval_ = std::max(interval_, target_);
}

void LinkPace::sent(bounded_queue::Outcome outcome) {
    using bounded_queue::Outcome;
    if (outcome == Outcome::replaced || outcome == Outcome::dropped) {
        interval_ = std::min(std::max(interval_ * 2, target_), std::max(kSlowestInterval, target_));
    } else if (outcome == Outcome::queued) {
        interval_ = std::max(target_, interval_ - interval_ / 8);
    }
}

void LinkFeedback::tell(bounded_queue::Outcome outcome, bool stands_alone) {
    using bounded_queue::Outcome;
    if (outcome == Outcome::replaced || outcome == Outcome::dropped) {
        held_up_.fetch_add(1, std::memory_order_relaxed);
    } else if (outcome == Outcome::queued) {
        passed_.fetch_add(1, std::memory_order_relaxed);
    }
    if (outcome == Outcome::dropped && !skipping_) key_frame_.store(true, std::memory_order_release);
    if (outcome == Outcome::dropped) skipping_ = true;
    if (stands_alone && (outcome == Outcome::queued || outcome == Outcome::replaced)) skipping_ = false;
}

LinkFeedback::News LinkFeedback::take() {
    News news;
    news.held_up = held_up_.exchange(0, std::memory_order_relaxed);
    news.passed = passed_.exchange(0, std::memory_order_relaxed);
    news.key_frame = key_frame_.exchange(false, std::memory_order_acq_rel);
    return news;
}

void LinkFeedback::apply(const News& news, LinkPace& pace) {
    // Pictures held up count first: a pass that saw both was still too fast for the link.
    if (news.held_up > 0) {
        pace.sent(bounded_queue::Outcome::replaced);
    } else if (news.passed > 0) {
        pace.sent(bounded_queue::Outcome::queued);
    }
}

Result<OpenedCapture> open_capture(const BackendOpener& open, std::optional<LinuxCaptureBackend> choice,
                                   const OpenTexts& texts) {
    auto opened = open(choice);
    if (!opened.ok()) {
        if (texts.open_context.empty()) return std::move(opened).error();
        return std::move(opened).error().context(std::string(texts.open_context));
    }
    OpenedCapture out{std::move(opened).value(), {}};
    out.displays = out.backend->displays();
    if (out.displays.empty()) {
        std::string text(texts.no_displays);
        if (const auto& reason = out.backend->unavailable_reason()) text += ": " + *reason;
        return Error(std::move(text));
    }
    return out;
}

std::optional<DisplayInfo> listed_display(const codec::CaptureBackend& backend, uint32_t id) {
    for (const auto& d : backend.displays())
        if (d.id == id) return d;
    return std::nullopt;
}

DisplayInfo start_display(codec::CaptureBackend& backend, const std::vector<DisplayInfo>& displays,
                          std::optional<uint32_t> requested, const StartTexts& texts, const std::string& session_id) {
    DisplayInfo current = displays.front();
    if (!requested || *requested == current.id) return current;
    auto moved = backend.select_display(*requested);
    if (!moved.ok()) {
        TARQ_WARN(texts.target, texts.select_failed, {"session_id", session_id}, {"requested_display_id", *requested},
                  {"error", moved.error()});
    } else if (!*moved) {
        TARQ_WARN(texts.target, texts.not_found, {"session_id", session_id}, {"requested_display_id", *requested});
    } else if (auto entry = listed_display(backend, *requested)) {
        current = *entry;
    }
    return current;
}

DisplaySwitch::DisplaySwitch(SwitchTexts texts, std::string session_id, const LoopTimings& timings, Now now)
    : texts_(texts), session_id_(std::move(session_id)), retry_(timings.switch_retry),
      window_(timings.switch_window), now_(std::move(now)) {}

DisplaySwitch::Outcome DisplaySwitch::step(LatestValue<uint32_t>* selection, codec::CaptureBackend& backend) {
    const auto start = now_();
    if (selection) {
        if (auto id = selection->take()) pending_ = Pending{*id, start, start + window_};
    }
    if (!pending_ || start < pending_->next_attempt) return std::monostate{};
    const uint32_t id = pending_->display_id;
    auto moved = backend.select_display(id);
    // An attempt may wait on the capture framework for seconds: the window is judged by when it answered.
    const auto answered = now_();
    if (!moved.ok()) {
        if (answered < pending_->deadline) {
            TARQ_DEBUG(texts_.target, texts_.will_retry, {"session_id", session_id_},
                       {"error", moved.error()}, {"display_id", id});
            pending_->next_attempt = answered + retry_;
            return std::monostate{};
        }
        TARQ_WARN(texts_.target, texts_.given_up, {"session_id", session_id_},
                  {"error", moved.error()}, {"display_id", id});
        pending_.reset();
        return GaveUp{id, std::move(moved).error()};
    }
    pending_.reset();
    if (!*moved) return std::monostate{};
    return Moved{id};
}

void CaptureFailureLog::failed(const Error& error) {
    const auto now = Clock::now();
    if (!last_warning_ || now - *last_warning_ >= interval_) {
        TARQ_WARN(texts_.target, texts_.failed, {"session_id", session_id_}, {"error", error});
        last_warning_ = now;
    } else {
        TARQ_DEBUG(texts_.target, texts_.suppressed, {"session_id", session_id_}, {"error", error});
    }
}

uint32_t starting_bitrate(VideoCodec codec, FrameSize encode_size) {
    // In 32 bits: the sizes never come near overflow.
    const bool large = encode_size.width * encode_size.height >= kLargePixels;
    switch (codec) {
        case VideoCodec::H264Software: return large ? 4000 : 2000;
        case VideoCodec::H264Hardware: return large ? 2500 : 1500;
        case VideoCodec::H265Hardware: return large ? 1500 : 1000;
        case VideoCodec::Vp9: return 2500;
        case VideoCodec::Av1: return 1200;
    }
    return 2000;
}

encode::ffmpeg::EncoderConfig encoder_config(VideoCodec codec, FrameSize encode_size, FrameSize capture_size,
                                             uint32_t fps) {
    encode::ffmpeg::EncoderConfig cfg;
    cfg.codec = codec;
    cfg.width = encode_size.width;
    cfg.height = encode_size.height;
    cfg.capture_width = capture_size.width;
    cfg.capture_height = capture_size.height;
    cfg.fps = fps;
    cfg.bitrate_kbps = starting_bitrate(codec, encode_size);
    return cfg;
}

Status report_thread_end(const runtime::ThreadEnd& end, const ThreadTexts& texts, const std::string& session_id) {
    if (end.panic) {
        TARQ_ERROR(texts.target, texts.panicked, {"session_id", session_id}, {"message", *end.panic});
        return Error(*end.panic).context(std::string(texts.panicked));
    }
    if (end.not_run) {
        TARQ_DEBUG(texts.target, texts.join_error, {"session_id", session_id},
                   {"join_err", logging::display(std::string(*end.not_run))});
    }
    return Ok{};
}

}  // namespace tarq::capture_loop
