#include "remote_desktop/session_state.hpp"

#include <algorithm>
#include <limits>

namespace tarq::session_state {
namespace {

constexpr uint32_t kThresholdWithoutInterval = 5;

struct Texts {
    std::string_view code, change_level, change_message, reminder_message;
};

// By DesktopState in declaration order; Interactive has no reminder.
constexpr Texts kTexts[] = {
    {"session.interactive", "info", "Remote desktop is active", {}},
    {"session.locked", "warning", "Remote workstation is locked", "Remote workstation is still locked"},
    {"session.secure_desktop", "warning", "Remote workstation is showing a UAC / secure desktop prompt",
     "Remote workstation is still showing a UAC / secure desktop prompt"},
    {"session.no_user", "warning", "No interactive user is signed in on the remote workstation",
     "Still no interactive user is signed in on the remote workstation"},
};

const Texts& texts(DesktopState s) { return kTexts[static_cast<size_t>(s)]; }

}  // namespace

std::string_view debug_name(DesktopState state) {
    constexpr std::string_view names[] = {"Interactive", "Locked", "SecureDesktop", "NoUser"};
    return names[static_cast<size_t>(state)];
}

DesktopStateTracker::DesktopStateTracker(uint32_t interval_secs, uint32_t reminder_secs)
    : threshold_(interval_secs == 0 ? kThresholdWithoutInterval : std::max(reminder_secs / interval_secs, 1u)) {}

std::vector<Notice> DesktopStateTracker::observe(DesktopState state) {
    shared_->set(state);
    if (state == last_) {
        if (state == DesktopState::Interactive) return {};
        if (repeats_ < std::numeric_limits<uint32_t>::max()) ++repeats_;
        if (repeats_ < threshold_) return {};
        repeats_ = 0;
        const auto& t = texts(state);
        return {Notice{t.code, "warning", t.reminder_message}};
    }
    last_ = state;
    repeats_ = 0;
    const auto& t = texts(state);
    return {Notice{t.code, t.change_level, t.change_message}};
}

}  // namespace tarq::session_state
