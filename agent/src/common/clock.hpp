// The one seam for time in the server session: monotonic "now" and timers. The daemon uses the steady clock;
// component tests hand in a manual clock so hours-long periods pass at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

namespace tarq::clock {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// One deadline; a waiter wakes when it passes or when `wake` is called, whichever is first.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void expires_at(TimePoint deadline) = 0;
    // Ends a wait in progress early; a no-op when nobody waits.
    virtual void wake() = 0;
    virtual boost::asio::awaitable<void> wait() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual std::unique_ptr<Timer> make_timer(const boost::asio::any_io_executor& ex) = 0;
};

// The steady clock of the machine, and a share of it for those that hold their clock (it lives as long as the
// process).
Clock& steady();
std::shared_ptr<Clock> steady_share();

// A test seam that shortens one of the daemon's fixed timings: the whole number of milliseconds in the setting `name`
// (settings::current(), read from the environment at start) when it is from 1 to `fallback`, otherwise `fallback`.
std::chrono::milliseconds shortened_by_env(std::string_view name, std::chrono::milliseconds fallback);

// A wake-up that keeps one stored notification: `notify` before `wait_until` makes the wait return at once.
// Strand-local: notify and wait from the same strand.
class Notifier {
public:
    Notifier(Clock& clock, const boost::asio::any_io_executor& ex) : clock_(&clock), timer_(clock.make_timer(ex)) {}
    void notify() {
        stored_ = true;
        timer_->wake();
    }
    // True when notified, false when the deadline passed first.
    boost::asio::awaitable<bool> wait_until(TimePoint deadline);
    Clock& clock() const { return *clock_; }

private:
    Clock* clock_;
    std::unique_ptr<Timer> timer_;
    bool stored_ = false;
};

}  // namespace tarq::clock
