#include "session/timers.hpp"

#include <algorithm>

namespace tarq::run {
namespace {
// A tick served this much after its deadline counts as late.
constexpr auto kLateTolerance = std::chrono::milliseconds(5);
}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

FirstDelays first_delays(std::string_view device_id) {
    uint64_t h = fnv1a64(device_id);
    return {3 + h % 5, 1 + h % 120, 20700 + h % 1801, 20700 + h % 1801};
}

void Interval::tick(clock::TimePoint now) {
    if (now > next_ + kLateTolerance) {
        next_ = now + period_;
    } else {
        next_ += period_;
    }
}

Interval make_interval(const clock::Clock& clock, uint64_t first_secs, uint64_t period_secs) {
    auto period = std::chrono::seconds(std::max<uint64_t>(period_secs, 1));
    return Interval(clock.now() + std::chrono::seconds(first_secs), period);
}

void set_heartbeat_interval(const clock::Clock& clock, Interval& timer, uint32_t& period_secs, uint32_t new_secs) {
    new_secs = std::max<uint32_t>(new_secs, 1);
    if (new_secs == period_secs) return;
    period_secs = new_secs;
    timer = make_interval(clock, new_secs, new_secs);
}

}  // namespace tarq::run
