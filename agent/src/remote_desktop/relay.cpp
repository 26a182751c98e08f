/*
 * Streams a display to the viewer as JPEG pictures from a thread of its own. The coroutine at the
 * end starts that thread and waits for it, while the loop opens the capture backend, announces the
 * displays and then works pass by pass. Each pass takes new settings, follows a display switch,
 * captures, shrinks, hashes, and encodes and queues the picture unless it matches the last one
 * sent. Settings, display choice and stop flag are shared with other threads and read once per
 * pass. A failed capture is logged and tried again, whereas a failed JPEG encode ends the session
 * with an error.
 */
#include "remote_desktop/relay.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "common/base64.hpp"
#include "common/loop_thread.hpp"

namespace tarq::relay {
namespace {

constexpr std::string_view kTarget = "tarq_agent::relay";
constexpr int kMinQuality = 30;
constexpr int kMaxQuality = 95;

using Clock = std::chrono::steady_clock;
using agent_messages::diagnostics::Code;
using capture_loop::DisplaySwitch;

constexpr capture_loop::OpenTexts kOpenTexts{"opening capture backend for relayed remote desktop",
                                             "no displays available for relayed remote desktop"};
constexpr capture_loop::StartTexts kStartTexts{
    kTarget, "failed to select requested display at relay session start; using default",
    "requested display not found at relay session start; using default"};
constexpr capture_loop::SwitchTexts kSwitchTexts{kTarget, "failed to switch relay capture display; will retry",
                                                 "giving up on relay display switch after retry window elapsed"};
constexpr capture_loop::CaptureFailureTexts kCaptureFailureTexts{kTarget, "relay capture failed",
                                                                 "relay capture failed (suppressed)"};

// The JPEG encoder of one session, with its output buffer reused from picture to picture.
class JpegEncoder {
public:
    // The buffer must come from tjAlloc because tjCompress2 may reallocate it when a picture
    // outgrows it. A handle that could not be created is kept as null here and reported by the
    // first encode.
    JpegEncoder() : handle_(tjInitCompress()), buffer_(tjAlloc(static_cast<int>(kJpegReserve))), capacity_(kJpegReserve) {}
    ~JpegEncoder() {
        tjFree(buffer_);
        if (handle_ != nullptr) tjDestroy(handle_);
    }
    // The handle and the buffer have one owner; a copy would release both twice.
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Alpha is skipped by the pixel format: the result is the JPEG of the picture's RGB.
    Result<std::span<const uint8_t>> encode(const uint8_t* rgba, uint32_t w, uint32_t h, int quality) {
        if (handle_ == nullptr) return Error("initialising JPEG compressor");
        // Goes in as the room available in the buffer and comes back as the length of the JPEG.
        unsigned long size = capacity_;
        int rc = tjCompress2(handle_, rgba, static_cast<int>(w), static_cast<int>(w) * 4, static_cast<int>(h),
                             TJPF_RGBX, &buffer_, &size, TJSAMP_420, quality, 0);
        if (rc != 0) return Error(tjGetErrorStr2(handle_));
        // After a reallocation only the JPEG's length is known, so the capacity rises to at least
        // that. A smaller picture must not lower it, or the reserved room would be forgotten.
        capacity_ = std::max(capacity_, size);
        // The span points into the encoder's own buffer and is valid only until the next encode.
        return std::span<const uint8_t>(buffer_, size);
    }

private:
    tjhandle handle_;
    unsigned char* buffer_;
    unsigned long capacity_;
};

AgentMessage diagnostic(const RelayInputs& in, const Code& code, std::string message) {
    return AgentMessage{agent_messages::make_diagnostic(in.device_id, in.session_id, code, std::move(message))};
}

// Reports the two changes of state only, so a screen that stays dark gives one message and not one
// per frame.
void send_dark_diagnostic(RelayInputs& in, codec::DarkFrameTransition t) {
    namespace d = agent_messages::diagnostics;
    if (t == codec::DarkFrameTransition::BecameDark) {
        (void)in.outbound.send_blocking(diagnostic(in, d::capture_dark_frames, std::string(d::capture_dark_frames_message)));
    } else if (t == codec::DarkFrameTransition::Recovered) {
        (void)in.outbound.send_blocking(
            diagnostic(in, d::capture_frames_recovered, std::string(d::capture_frames_recovered_message)));
    }
}

// 0 becomes 1, 45 becomes 30.
uint32_t clamp_rate(uint32_t fps) { return fps == 0 ? 1 : std::min(fps, kMaxRelayFps); }

// A session without a stop flag is never asked to stop.
bool stop_requested(const RelayInputs& in) { return in.stop && in.stop->load(std::memory_order_acquire); }

}  // namespace

int jpeg_quality(std::optional<uint8_t> wanted) {
    return wanted ? std::clamp<int>(*wanted, kMinQuality, kMaxQuality) : kDefaultQuality;
}

// A step of 64 bytes is 16 RGBA pixels, so what counts is the red byte of every 16th pixel. A
// change that touches none of these gives the same hash; the loop's periodic resend carries it to
// the viewer.
uint64_t change_hash(std::span<const uint8_t> picture) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < picture.size(); i += 64) {
        h ^= picture[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

Picture make_picture(codec::CapturedFrame frame, uint32_t tw, uint32_t th) {
    Picture p;
    make_picture_into(frame, tw, th, p);
    return p;
}

void make_picture_into(codec::CapturedFrame& frame, uint32_t tw, uint32_t th, Picture& out) {
    const uint32_t fw = frame.width;
    const uint32_t fh = frame.height;
    // The product is taken in 64 bits so that a large stated size cannot wrap and pass the check.
    // A buffer longer than needed is accepted.
    if (fw == 0 || fh == 0 || frame.rgba.size() < uint64_t{fw} * fh * 4) {
        out.rgba.assign({0, 0, 0, 255});
        out.width = out.height = 1;
        return;
    }
    // The smaller ratio keeps the proportions, and the 1.0 prevents enlarging. A 2560 × 1440 frame
    // with limits 1280 × 1024 has ratios 0.5 and 0.71, so it becomes 1280 × 720.
    float s = std::min({static_cast<float>(tw) / static_cast<float>(fw), static_cast<float>(th) / static_cast<float>(fh), 1.0f});
    // A very flat frame could round to nothing: 4000 × 1 reduced to 1280 wide has a height of
    // 0.32, which is raised to 1.
    uint32_t nw = std::max<uint32_t>(static_cast<uint32_t>(std::lround(static_cast<float>(fw) * s)), 1);
    uint32_t nh = std::max<uint32_t>(static_cast<uint32_t>(std::lround(static_cast<float>(fh) * s)), 1);
    nw = std::min(nw, fw);
    nh = std::min(nh, fh);
    out.width = nw;
    out.height = nh;
    if (nw == fw && nh == fh) {
        // The frame leaves with the picture's previous buffer, which the loop then returns to the
        // backend.
        std::swap(out.rgba, frame.rgba);
        // Cuts off bytes past the last pixel, so that they do not enter the hash.
        out.rgba.resize(size_t{fw} * fh * 4);
        return;
    }
    out.rgba.resize(size_t{nw} * nh * 4);
    std::vector<uint32_t> column(nw);
    // The source column for each target column is worked out once and used for every row. From
    // 2560 to 1280, column 3 reads source column 6.
    for (uint32_t x = 0; x < nw; ++x) column[x] = static_cast<uint32_t>(uint64_t{x} * fw / nw);
    const auto* src = reinterpret_cast<const uint32_t*>(frame.rgba.data());
    auto* dst = reinterpret_cast<uint32_t*>(out.rgba.data());
    for (uint32_t y = 0; y < nh; ++y) {
        const uint32_t* row = src + size_t{static_cast<uint32_t>(uint64_t{y} * fh / nh)} * fw;
        uint32_t* line = dst + size_t{y} * nw;
        for (uint32_t x = 0; x < nw; ++x) line[x] = row[column[x]];
    }
}

// Gives Ok when the session is stopped or the outbound queue refuses a picture, and an error when
// the backend cannot be opened or a picture cannot be encoded.
Status relay_capture_loop(RelayInputs& in) {
    RelayControl settings{in.target_width, in.target_height, in.target_fps, in.target_quality};
    uint32_t rate = clamp_rate(settings.target_fps);
    capture_loop::LinkPace pace(codec::frame_interval(rate));
    // The wait counts from the start of the pass, so time spent capturing and encoding is part of
    // the interval. The interval is read at each call and follows later changes of pace.
    auto sleep_out = [&](Clock::time_point start) {
        if (in.timings.pacing) codec::sleep_until_frame_due(start, pace.interval());
    };

    TARQ_INFO(kTarget, "starting server-relayed remote desktop capture", {"session_id", in.session_id},
              {"target_width", settings.target_width}, {"target_height", settings.target_height},
              {"requested_fps", rate});
    auto opened = capture_loop::open_capture(in.open_backend, in.capture_backend, kOpenTexts);
    if (!opened.ok()) return std::move(opened).error();
    std::unique_ptr<codec::CaptureBackend> backend = std::move(opened->backend);
    const std::vector<DisplayInfo>& displays = opened->displays;
    codec::DarkFrameDetector dark;
    const DisplayInfo reference = capture_loop::start_display(*backend, displays, in.display_id, kStartTexts,
                                                              in.session_id);
    TARQ_INFO(kTarget, "relayed remote desktop capture opened", {"session_id", in.session_id},
              {"display_width", reference.width}, {"display_height", reference.height});
    (void)in.outbound.send_blocking(
        AgentMessage{AgentMessage::RemoteDesktopDisplays{in.device_id, in.session_id, displays, Envelope{}}});

    JpegEncoder jpeg;
    Picture picture;  // kept from pass to pass so that its buffer is reused
    std::string base64;
    DisplaySwitch switcher(kSwitchTexts, in.session_id, in.timings);
    capture_loop::CaptureFailureLog capture_failures(kCaptureFailureTexts, in.session_id, in.timings.warn_interval);
    // Hash of the last picture queued; empty at first, so the first picture is always sent.
    std::optional<uint64_t> last_hash;
    uint32_t unchanged = 0;

    auto stopped = [&] {
        if (!stop_requested(in)) return false;
        TARQ_INFO(kTarget, "relay session cancel requested; ending capture loop", {"session_id", in.session_id});
        return true;
    };
    // A session cancelled while the backend was opening ends before capturing anything.
    if (stopped()) return Ok{};

    for (;;) {
        const auto start = Clock::now();
        if (in.control) {
            // Settings equal to the current ones are ignored and leave the pace as it is.
            if (auto next = in.control->take(); next && !(*next == settings)) {
                TARQ_INFO(kTarget, "applying live relay control update", {"session_id", in.session_id},
                          {"new_control", logging::debug(next->debug())});
                settings = *next;
                rate = clamp_rate(settings.target_fps);
                // Only the rate has to be passed on; size and quality are read from the settings
                // for each picture.
                pace.set_target(codec::frame_interval(rate));
            }
        }
        // Done before the capture, so that a completed switch already applies to this pass's
        // frame.
        auto switched = switcher.step(in.display_selection.get(), *backend);
        if (auto* moved = std::get_if<DisplaySwitch::Moved>(&switched)) {
            TARQ_INFO(kTarget, "switched relay capture to new display", {"session_id", in.session_id},
                      {"display_id", moved->display_id});
        } else if (auto* gave_up = std::get_if<DisplaySwitch::GaveUp>(&switched)) {
            namespace d = agent_messages::diagnostics;
            (void)in.outbound.send_blocking(diagnostic(
                in, d::display_switch_failed, d::display_switch_failed_message(gave_up->error.chain_text())));
        }

        auto captured = codec::next_frame(*backend);
        if (!captured.ok()) {
            capture_failures.failed(captured.error());
            sleep_out(start);
        } else if (!captured->has_value()) {
            // No frame this time is not a failure, but the wait is still needed to keep the loop
            // from spinning.
            sleep_out(start);
        } else {
            codec::CapturedFrame& frame = **captured;
            // Must look at the frame before the scaling step, which may swap its pixels away.
            send_dark_diagnostic(in, dark.observe(frame));
            const uint32_t tw = std::clamp<uint32_t>(settings.target_width, 1, kMaxPictureWidth);
            const uint32_t th = std::clamp<uint32_t>(settings.target_height, 1, kMaxPictureHeight);
            make_picture_into(frame, tw, th, picture);
            // Comes after the picture is made, since the backend takes the buffer back; the frame
            // must not be read from here on.
            backend->recycle(std::move(frame));
            const uint64_t h = change_hash(picture.rgba);
            bool skip = false;
            if (last_hash && *last_hash == h) {
                ++unchanged;
                // Counts 1 to 59 are skipped and the 60th is sent, which sets the count back to 0.
                // At 30 pictures a second that is one about every two seconds.
                skip = unchanged < kResendEvery;
            }
            if (skip) {
                sleep_out(start);
            } else {
                auto encoded = jpeg.encode(picture.rgba.data(), picture.width, picture.height,
                                           jpeg_quality(settings.target_quality));
                if (!encoded.ok()) return std::move(encoded).error().context("JPEG-encoding relay frame");
                base64.clear();
                base64::encode_into(base64, *encoded);
                AgentMessage message{AgentMessage::RemoteDesktopFrame{
                    in.device_id, in.session_id, picture.width, picture.height,
                    std::string(agent_messages::RemoteDesktopFrame::jpeg_format), base64, Envelope{}}};
                // A picture that has not left yet gives way to this one; the loop slows down while they do.
                auto sent = in.outbound.send_latest(std::move(message));
                // A refused send is taken as the end of the session, not as an error.
                if (!sent.ok()) return Ok{};
                pace.sent(sent.outcome());
                sleep_out(start);
                // Recorded only after the send succeeded, so later pictures are compared with one
                // that was really queued.
                last_hash = h;
                unchanged = 0;
            }
        }
        if (stopped()) return Ok{};
    }
}

boost::asio::awaitable<Status> run_relay_capture(RelayInputs inputs) {
    // The loop owns its inputs and leaves its result in a slot that the two sides share: the thread's end comes after
    // its last write there.
    auto result = std::make_shared<Status>();
    auto thread = runtime::LoopThread::start("relay capture",
                                             [in = std::make_shared<RelayInputs>(std::move(inputs)), result] {
                                                 *result = relay_capture_loop(*in);
                                             });
    if (!thread.ok()) co_return std::move(thread).error();
    auto joining = thread->join();
    const runtime::ThreadEnd end = co_await std::move(joining);
    // Checked before the slot is read, because a loop that ended this way never stored its result
    // there.
    if (end.panic) co_return Error(*end.panic).context("relay capture thread panicked");
    co_return std::move(*result);
}

}  // namespace tarq::relay
