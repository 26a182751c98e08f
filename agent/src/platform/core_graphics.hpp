// The seam to CoreGraphics and ApplicationServices as the capture back-end and the input sink use them: display
// bounds, the main display, the screen-capture preflight, the Accessibility trust check, and creating and posting
// mouse, scroll-wheel and keyboard events. On this platform the stand-in desktop answers (standin_desktop.hpp);
// tests hand in their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarq::platform::macos {

struct CgRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// One CoreGraphics event as created and posted at the HID event tap, with the fields the sink sets on it.
struct CgEvent {
    enum class Kind : uint8_t { mouse, scroll_wheel, keyboard };
    Kind kind = Kind::mouse;
    // mouse: the CGEventType (kCGEventMouseMoved 5, kCGEventLeftMouseDown 1, ...), the CGMouseButton, the point and
    // the button-number field when set.
    uint32_t type = 0;
    uint32_t mouse_button = 0;
    double x = 0, y = 0;
    std::optional<int64_t> button_number;
    // scroll_wheel: pixel units, two wheels: vertical then horizontal.
    int32_t wheel1 = 0, wheel2 = 0;
    // keyboard: the virtual key code, the down flag, the event flags and the attached Unicode string (UTF-16).
    uint16_t key_code = 0;
    bool key_down = false;
    uint64_t flags = 0;
    std::u16string unicode;

    bool operator==(const CgEvent&) const = default;
};

inline constexpr uint32_t kCGEventLeftMouseDown = 1;
inline constexpr uint32_t kCGEventLeftMouseUp = 2;
inline constexpr uint32_t kCGEventRightMouseDown = 3;
inline constexpr uint32_t kCGEventRightMouseUp = 4;
inline constexpr uint32_t kCGEventMouseMoved = 5;
inline constexpr uint32_t kCGEventOtherMouseDown = 25;
inline constexpr uint32_t kCGEventOtherMouseUp = 26;
inline constexpr uint32_t kCGMouseButtonLeft = 0;
inline constexpr uint32_t kCGMouseButtonRight = 1;
inline constexpr uint32_t kCGMouseButtonCenter = 2;
inline constexpr uint64_t kCGEventFlagMaskShift = 0x20000;

class CoreGraphics {
public:
    virtual ~CoreGraphics() = default;
    // CGDisplayBounds: the display's rectangle in the global display space (points); zero for an unknown display.
    virtual CgRect display_bounds(uint32_t display_id) = 0;
    // CGMainDisplayID.
    virtual uint32_t main_display_id() = 0;
    // CGPreflightScreenCaptureAccess, or none when the symbol is not among the loaded images.
    virtual std::optional<bool> preflight_screen_capture_access() = 0;
    // AXIsProcessTrusted, without prompting.
    virtual bool accessibility_trusted() = 0;
    // Creates the event, posts it at kCGHIDEventTap and releases it; false when CoreGraphics returned no event.
    virtual bool post_event(const CgEvent& event) = 0;
};

// This process's CoreGraphics.
std::shared_ptr<CoreGraphics> core_graphics();

}  // namespace tarq::platform::macos
