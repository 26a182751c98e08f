// The Linux stand-in for the console user's desktop, behind the ScreenCaptureKit and CoreGraphics seams: one
// display whose stream delivers a moving test picture through the same screen-output path a Mac uses, and an HID
// event stream that records every posted event and shows the last pointer position and typed text in the picture,
// beside the text of the stand-in clipboard that scripts/mac-tools' pbcopy and pbpaste keep.
// It grants Screen Recording and Accessibility unless told to refuse either. Only non-Apple builds compile it, and nothing
// in the tree binds the frameworks themselves: a macOS build must supply its own ScreenCaptureKit and CoreGraphics
// implementations, and screencapturekit() and core_graphics() that return them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_graphics.hpp"
#include "platform/screencapturekit.hpp"
#include "platform/standin_picture.hpp"

namespace tarq::platform::macos {

// "WIDTHxHEIGHT" (each 16 to 8192) sets the stand-in display's size; 1280x720 without it.
inline constexpr std::string_view kStandInDisplaySizeEnv = "TARQ_STANDIN_DISPLAY_SIZE";
// "denied" makes the stand-in refuse Accessibility, as a Mac does before the user grants it.
inline constexpr std::string_view kStandInAccessibilityEnv = "TARQ_STANDIN_ACCESSIBILITY";
// "denied" makes the stand-in refuse Screen Recording: no shareable content and no stream, as before the grant.
inline constexpr std::string_view kStandInScreenRecordingEnv = "TARQ_STANDIN_SCREEN_RECORDING";
// What ScreenCaptureKit answers a process without the Screen Recording grant.
inline constexpr std::string_view kStandInDeclinedText =
    "Error Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain Code=-3801 \"The user declined TCCs for "
    "application, window, display capture\"";
inline constexpr uint32_t kStandInDisplayId = 1;  // 0 means "no display" on the wire
inline constexpr uint32_t kStandInFps = 30;
inline constexpr size_t kRecordedEventLimit = 1024;
inline constexpr size_t kTypedTextLimit = 64;  // bytes of the latest typed text the picture shows
// The stand-in clipboard, in the home of the user the process runs as (HOME): what pbcopy stores and pbpaste gives.
inline constexpr std::string_view kStandInClipboardFile = ".tarq-standin-clipboard";

struct StandInSettings {
    uint32_t width = 1280;
    uint32_t height = 720;
    bool accessibility = true;
    bool screen_recording = true;

    // The size and the two grants from the environment; an unreadable size keeps the default and says so.
    static StandInSettings from_environment();
    // "1920x1080" to a size; none when not two numbers in range.
    static std::optional<StandInSettings> parse_size(std::string_view text);
};

class StandInDesktop final : public ScreenCaptureKit, public CoreGraphics {
public:
    explicit StandInDesktop(StandInSettings settings = {});

    // ScreenCaptureKit
    void get_shareable_content(ContentReply completion) override;
    std::unique_ptr<ScStream> create_stream(const ScDisplay& display, const StreamConfiguration& config) override;

    // CoreGraphics
    CgRect display_bounds(uint32_t display_id) override;
    uint32_t main_display_id() override { return kStandInDisplayId; }
    std::optional<bool> preflight_screen_capture_access() override { return settings_.screen_recording; }
    bool accessibility_trusted() override { return settings_.accessibility; }
    bool post_event(const CgEvent& event) override;

    // What the input layer did: the events posted (the newest kRecordedEventLimit), and what the picture shows
    // (with the clipboard's start as one line, read again when its file changed).
    std::vector<CgEvent> posted_events() const;
    PictureOverlay overlay() const;
    const StandInSettings& settings() const { return settings_; }

private:
    StandInSettings settings_;
    mutable std::mutex mutex_;
    std::deque<CgEvent> events_;
    PictureOverlay overlay_;
    mutable std::optional<std::pair<int64_t, int64_t>> clipboard_seen_;  // the file's change time and size
    mutable std::string clipboard_text_;
};

// This process's stand-in desktop, the one core_graphics() and screencapturekit() answer with here.
std::shared_ptr<StandInDesktop> standin_desktop();

}  // namespace tarq::platform::macos
