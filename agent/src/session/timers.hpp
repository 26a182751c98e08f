// The session's report timers: first ticks spread by a hash of the device id, late ticks not bunched.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/clock.hpp"

namespace tarq::run {

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(std::string_view bytes);

struct FirstDelays {
    uint64_t heartbeat, telemetry, inventory, patch_scan;  // seconds
};
FirstDelays first_delays(std::string_view device_id);

inline constexpr uint32_t kDefaultHeartbeatSecs = 10;
inline constexpr uint64_t kTelemetryPeriodSecs = 120;
inline constexpr uint64_t kInventoryPeriodSecs = 21600;
inline constexpr uint64_t kPatchScanPeriodSecs = 21600;

// A periodic deadline. A tick served late puts the next one a full period after it, not on the old grid.
class Interval {
public:
    Interval() = default;
    Interval(clock::TimePoint first, clock::Duration period) : next_(first), period_(period) {}

    clock::TimePoint deadline() const { return next_; }
    clock::Duration period() const { return period_; }
    bool due(clock::TimePoint now) const { return now >= next_; }
    // Serves the due tick at `now` and schedules the next one.
    void tick(clock::TimePoint now);

private:
    clock::TimePoint next_{};
    clock::Duration period_{};
};

// First tick `first_secs` from now, then every `period_secs` (at least 1 s).
Interval make_interval(const clock::Clock& clock, uint64_t first_secs, uint64_t period_secs);

// The heartbeat period as `welcome` and `config` set it: 0 counts as 1; an unchanged period leaves the timer alone,
// another restarts it one full new period from now.
void set_heartbeat_interval(const clock::Clock& clock, Interval& timer, uint32_t& period_secs, uint32_t new_secs);

}  // namespace tarq::run
