// What the desktop helper asks of the console user's session: the Screen Recording grant, the Accessibility trust
// of this process and the displays screen capture can see. They are asked through the same framework seams the
// remote helper captures and injects through (ScreenCaptureKit, CoreGraphics), so that both helpers describe one
// machine: here the stand-in desktop, which grants both and shows one display unless told otherwise. Tests pass a
// fake.
#pragma once

#include <cstdint>

namespace tarq::platform {

class DesktopPermissions {
public:
    virtual ~DesktopPermissions() = default;
    // True when this process may capture the screen.
    virtual bool screen_recording() = 0;
    // True when this process is trusted for Accessibility.
    virtual bool accessibility() = 0;
    // The displays in the shareable content; 0 when the query fails.
    virtual uint32_t display_count() = 0;
};

// This session's answers.
DesktopPermissions& desktop_permissions();

}  // namespace tarq::platform
