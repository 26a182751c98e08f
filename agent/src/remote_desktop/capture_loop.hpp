// What the relayed, WebCodecs and WebRTC capture loops share, each loop keeping only what its transport does:
// opening the capture with its display list, the display a session starts on, a display switch retried through its
// window, the warning of a failing capture, an encoder's settings for its sizes, and how the thread a loop runs on
// ended.
//
//   auto opened = capture_loop::open_capture(in.open_backend, in.capture_backend, kOpenTexts);
//   DisplaySwitch switcher(kSwitchTexts, session_id, timings);                 // on the loop's thread, each pass:
//   if (auto* moved = std::get_if<DisplaySwitch::Moved>(&outcome)) ...        // outcome = switcher.step(...)
//   auto thread = runtime::LoopThread::start("encode", [inputs] { encode_thread(std::move(*inputs)); });
//   thread->cancel();                                                          // the stream is over
//   Status ended = report_thread_end(co_await thread->join(), kThreadTexts, session_id);
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bounded_queue.hpp"
#include "common/loop_thread.hpp"
#include "remote_desktop/codec.hpp"
#include "remote_desktop/ffmpeg_encoder.hpp"
#include "tarq/error.hpp"
#include "tarq/latest_value.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::capture_loop {

using Clock = std::chrono::steady_clock;
using codec::FrameSize;
using BackendOpener = std::function<Result<std::unique_ptr<codec::CaptureBackend>>(std::optional<LinuxCaptureBackend>)>;

// The waits of a loop; tests shorten them, benchmarks turn pacing off.
struct LoopTimings {
    std::chrono::milliseconds switch_retry{300};     // between two attempts of a display switch
    std::chrono::milliseconds switch_window{6000};   // how long after its request a display switch is retried
    std::chrono::milliseconds warn_interval{30000};  // between two warnings of a failing capture
    bool pacing = true;                               // false: no pass waits for its frame interval
};

// --- Opening -------------------------------------------------------------------------------------------------------

struct OpenTexts {
    std::string_view open_context;  // put over a failed open; empty: the error as it is
    std::string_view no_displays;   // "no displays available for ..."
};

struct OpenedCapture {
    std::unique_ptr<codec::CaptureBackend> backend;
    std::vector<DisplayInfo> displays;  // the back-end's list as opened, never empty
};

// Opens the capture of one session. Fails when it cannot be opened, or when it offers no display: the error is
// `no_displays`, with ": " and the back-end's reason when it has one. Blocks: run it on the blocking pool.
Result<OpenedCapture> open_capture(const BackendOpener& open, std::optional<LinuxCaptureBackend> choice,
                                   const OpenTexts& texts);

struct StartTexts {
    std::string_view target;
    std::string_view select_failed;  // WARN: the requested display could not be selected
    std::string_view not_found;      // WARN: no display has the requested id
};

// The display a session starts on: the first listed, or the requested one when the capture moves there. Blocks.
DisplayInfo start_display(codec::CaptureBackend& backend, const std::vector<DisplayInfo>& displays,
                          std::optional<uint32_t> requested, const StartTexts& texts, const std::string& session_id);

// The entry of `backend`'s (current) list with display id `id`, if any.
std::optional<DisplayInfo> listed_display(const codec::CaptureBackend& backend, uint32_t id);

// --- Display switch ------------------------------------------------------------------------------------------------

struct SwitchTexts {
    std::string_view target;
    std::string_view will_retry;  // DEBUG: an attempt failed inside the window
    std::string_view given_up;    // WARN: an attempt failed at or after the window's end
};

// The display switch the operator asked for last, attempted at most once a pass, again `switch_retry` after each
// failure, until `switch_window` after the request. A newer request replaces it, with a window of its own.
class DisplaySwitch {
public:
    using Now = std::function<Clock::time_point()>;
    DisplaySwitch(SwitchTexts texts, std::string session_id, const LoopTimings& timings, Now now = Clock::now);

    // The capture moved to the display.
    struct Moved {
        uint32_t display_id = 0;
    };
    // The window passed with the display still not selected: the last attempt's error.
    struct GaveUp {
        uint32_t display_id = 0;
        Error error;
    };
    // Nothing for the loop to act on: none due, one failed that is retried, or the capture stayed (already there,
    // or no display has the id).
    using Outcome = std::variant<std::monostate, Moved, GaveUp>;

    // One pass: takes a selection not seen yet, then attempts the pending switch when it is due. Blocks in the
    // back-end while it attempts.
    Outcome step(LatestValue<uint32_t>* selection, codec::CaptureBackend& backend);

    bool pending() const { return pending_.has_value(); }

private:
    struct Pending {
        uint32_t display_id = 0;
        Clock::time_point next_attempt;
        Clock::time_point deadline;
    };

    SwitchTexts texts_;
    std::string session_id_;
    std::chrono::milliseconds retry_;
    std::chrono::milliseconds window_;
    Now now_;
    std::optional<Pending> pending_;
};

// --- A failing capture ---------------------------------------------------------------------------------------------

struct CaptureFailureTexts {
    std::string_view target;
    std::string_view failed;      // WARN, at most once per interval
    std::string_view suppressed;  // DEBUG, in between
};

// Logs capture failures: a warning, then only debug lines until the interval has passed.
class CaptureFailureLog {
public:
    CaptureFailureLog(CaptureFailureTexts texts, std::string session_id, std::chrono::milliseconds interval)
        : texts_(texts), session_id_(std::move(session_id)), interval_(interval) {}
    void failed(const Error& error);

private:
    CaptureFailureTexts texts_;
    std::string session_id_;
    std::chrono::milliseconds interval_;
    std::optional<Clock::time_point> last_warning_;
};

// --- Following the link --------------------------------------------------------------------------------------------

// A loop's frame interval, following what the outbound queue does with its pictures: the session's own interval
// while they leave untouched, twice as long (up to kSlowestInterval) each time one is replaced or given up, and an
// eighth shorter again after each one that was not, so a slow link is not fed pictures that nobody will see.
class LinkPace {
public:
    static constexpr std::chrono::milliseconds kSlowestInterval{1000};
    explicit LinkPace(std::chrono::milliseconds target) : target_(target), interval_(target) {}

    // The session's rate changed: its interval, the current one no shorter.
    void set_target(std::chrono::milliseconds target);
    // What the queue did with the last picture.
    void sent(bounded_queue::Outcome outcome);
    std::chrono::milliseconds interval() const { return interval_; }

private:
    std::chrono::milliseconds target_;
    std::chrono::milliseconds interval_;
};

// What the queue did with the pictures of a session whose sender is not its capture thread (the WebCodecs stream
// sends what the encode thread makes): the sender tells each outcome, the thread takes them once a pass.
class LinkFeedback {
public:
    // `stands_alone`: the picture was a key frame (or a JPEG). A key frame is asked for once each time the stream
    // starts skipping, not again for the pictures given up while it is on its way.
    void tell(bounded_queue::Outcome outcome, bool stands_alone);
    struct News {
        unsigned held_up = 0;   // pictures replaced or given up
        unsigned passed = 0;    // pictures queued untouched
        bool key_frame = false;  // a video picture was given up: the stream waits for a key frame
    };
    News take();
    // Applies `news` to `pace`.
    static void apply(const News& news, LinkPace& pace);

private:
    std::atomic<unsigned> held_up_{0};
    std::atomic<unsigned> passed_{0};
    std::atomic<bool> key_frame_{false};
    bool skipping_ = false;  // the sender's side only
};

// --- Encoder settings ----------------------------------------------------------------------------------------------

// The starting bitrate in kbit/s of an encoder for `codec` at `encode_size`.
uint32_t starting_bitrate(VideoCodec codec, FrameSize encode_size);

// The settings of an encoder that takes frames of `capture_size` and encodes them at `encode_size`, at the
// starting bitrate for that size.
encode::ffmpeg::EncoderConfig encoder_config(VideoCodec codec, FrameSize encode_size, FrameSize capture_size,
                                             uint32_t fps);

// --- The loop's thread ---------------------------------------------------------------------------------------------

struct ThreadTexts {
    std::string_view target;
    std::string_view panicked;    // ERROR, and the context of the error returned
    std::string_view join_error;  // DEBUG: the job was cancelled before it ran
};

// The end as a loop reports it: a panic is logged and returned as an error over the panic's text; a job that never
// ran is logged and counts as finished.
Status report_thread_end(const runtime::ThreadEnd& end, const ThreadTexts& texts, const std::string& session_id);

}  // namespace tarq::capture_loop
