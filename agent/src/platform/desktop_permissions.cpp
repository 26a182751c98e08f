#include "platform/desktop_permissions.hpp"

#include "platform/macos_system.hpp"

namespace tarq::platform {
namespace {

// Without ScreenCaptureKit nothing may be captured and no display is shareable.
class StandInPermissions final : public DesktopPermissions {
public:
    bool screen_recording() override { return false; }
    bool accessibility() override { return macos::system::accessibility_trusted(); }
    uint32_t display_count() override { return 0; }
};

}  // namespace

DesktopPermissions& desktop_permissions() {
    static StandInPermissions permissions;
    return permissions;
}

}  // namespace tarq::platform
