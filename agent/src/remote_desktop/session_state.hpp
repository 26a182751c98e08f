// The desktop-state tracker of a remote desktop session: turns the periodically observed state of the console
// (interactive, locked, a secure-desktop prompt, nobody signed in) into notices for the viewer, and keeps the latest
// state in a cell that the session's other tasks can read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tarq::session_state {

enum class DesktopState : uint8_t { Interactive, Locked, SecureDesktop, NoUser };

std::string_view debug_name(DesktopState state);

struct Notice {
    std::string_view code;
    std::string_view level;
    std::string_view message;
    bool operator==(const Notice&) const = default;
};

// The latest observed state, shared by reference counting; starts Interactive.
class SharedDesktopState {
public:
    DesktopState get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void set(DesktopState state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }

private:
    mutable std::mutex mutex_;
    DesktopState state_ = DesktopState::Interactive;
};

class DesktopStateTracker {
public:
    // threshold = max(reminder_secs / interval_secs, 1), or 5 when interval_secs is 0.
    DesktopStateTracker(uint32_t interval_secs, uint32_t reminder_secs);

    // Records `state`: a change notice when it differs from the last one, a reminder after `threshold` repeats
    // of the same non-interactive state, nothing otherwise. Called by the owning task only.
    std::vector<Notice> observe(DesktopState state);

    // A second handle to the shared cell.
    std::shared_ptr<SharedDesktopState> shared_state() const { return shared_; }
    uint32_t threshold() const { return threshold_; }

private:
    std::shared_ptr<SharedDesktopState> shared_ = std::make_shared<SharedDesktopState>();
    DesktopState last_ = DesktopState::Interactive;
    uint32_t repeats_ = 0;
    uint32_t threshold_;
};

}  // namespace tarq::session_state
