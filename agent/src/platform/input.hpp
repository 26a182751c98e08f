// Input injection on macOS: `SendInputSink` posts CoreGraphics events at the HID event tap after the
// Accessibility check, maps the operator's 0..65535 coordinates onto the active display, types through the US key
// table and reaches the clipboard through `pbcopy` / `pbpaste`; and the display-bounds lookups that give the sink
// its rectangle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core_graphics.hpp"
#include "remote_desktop/remote_desktop.hpp"

namespace tarq::platform::macos {

inline constexpr std::string_view kAccessibilityPermissionText =
    "macOS Accessibility permission is not granted to Tarq Agent. Open System Settings \u2192 Privacy & Security "
    "\u2192 Accessibility (and Input Monitoring) and enable Tarq Agent, then restart the LaunchDaemon with `sudo "
    "launchctl kickstart -k system/com.tarq.agent`.";

// A display's bounds in the global display space (points), rounded to whole numbers.
struct DisplayRect {
    int32_t left = 0, top = 0, width = 0, height = 0;
    bool operator==(const DisplayRect&) const = default;
};

// CGDisplayBounds of the display, each member rounded half away from zero; none when it is narrower or lower
// than 1 point (an unknown display).
std::optional<DisplayRect> display_bounds(uint32_t display_id, CoreGraphics& cg = *core_graphics());
std::optional<DisplayRect> main_display_bounds(CoreGraphics& cg = *core_graphics());

// The debug form: "DisplayRect { left: 0, top: 0, width: 1280, height: 720 }", and for an optional one
// "Some(DisplayRect { ... })" or "None".
std::string debug_text(const DisplayRect& rect);
std::string debug_text(const std::optional<DisplayRect>& rect);

// The global pixel an operator coordinate lands on along one axis: the value itself without a rectangle, else
// 0..65535 spread over [origin, origin + size - 1], rounded to the nearest pixel.
int64_t map_coordinate(int32_t value, std::optional<std::pair<int32_t, int32_t>> origin_and_size);

// The virtual key code of a named key (the US table); none for printable.
std::optional<uint16_t> virtual_key_code(KeyCode code);
// kVK_ANSI_* of a small letter or digit; none for anything else.
std::optional<uint16_t> ansi_key_code(char32_t c);
// The small letter or digit of an ANSI key code; none for other codes.
std::optional<char> ansi_key_character(uint16_t key_code);

// Logs the keyboard-layout note (INFO), once per process.
void warn_us_key_layout_once();

class SendInputSink final : public remote_desktop::InputSink {
public:
    explicit SendInputSink(std::shared_ptr<CoreGraphics> cg = core_graphics()) : cg_(std::move(cg)) {}

    // Where pointer coordinates land; none uses them as global coordinates as they stand.
    void set_display_rect(std::optional<DisplayRect> rect);
    std::optional<DisplayRect> display_rect() const;

    Status pointer_move(int32_t x, int32_t y) const override;
    Status pointer_button(int32_t x, int32_t y, MouseButton button, bool down) const override;
    Status pointer_wheel(int32_t x, int32_t y, int32_t dx, int32_t dy) const override;
    Status key(KeyCode code, bool down, const std::string& text) const override;
    Status set_clipboard(const std::string& text) const override;
    Result<std::optional<std::string>> get_clipboard() const override;
    Status input_text(const std::string& text) const override;

    // AXIsProcessTrusted, or the Accessibility error (warned once per sink).
    Status require_accessibility() const;

private:
    CgEvent mouse_event(uint32_t type, uint32_t button, int32_t x, int32_t y) const;

    std::shared_ptr<CoreGraphics> cg_;
    mutable std::mutex rect_mutex_;
    std::optional<DisplayRect> rect_;
    mutable std::atomic<bool> accessibility_warned_{false};
};

}  // namespace tarq::platform::macos
