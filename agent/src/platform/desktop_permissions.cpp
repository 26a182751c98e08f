#include "platform/desktop_permissions.hpp"

#include "platform/screen_capture.hpp"

namespace tarq::platform {
namespace {

// The permission check and the display count of the capture back-end, and the trust the input layer relies on.
class FrameworkPermissions final : public DesktopPermissions {
public:
    bool screen_recording() override { return macos::check_screen_capture_permission(frameworks_).ok(); }
    bool accessibility() override { return frameworks_.core_graphics->accessibility_trusted(); }
    uint32_t display_count() override { return macos::shareable_display_count(frameworks_); }

private:
    macos::CaptureFrameworks frameworks_ = macos::CaptureFrameworks::process();
};

}  // namespace

DesktopPermissions& desktop_permissions() {
    static FrameworkPermissions permissions;
    return permissions;
}

}  // namespace tarq::platform
