#include "remote_desktop/repeat_limiter.hpp"

#include <utility>
#include <vector>

namespace tarq::webrtc {

RepeatLimiter::RepeatLimiter(Clock::duration interval, size_t max_kinds) : interval_(interval), max_kinds_(max_kinds) {}

void RepeatLimiter::offer(std::string kind, Clock::time_point now, Writer write) {
    uint64_t held_back = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = kinds_.find(kind);
        if (it != kinds_.end() && now - it->second.written < interval_) {
            ++it->second.held;
            it->second.latest = std::move(write);
            return;
        }
        if (it != kinds_.end()) {
            held_back = it->second.held;
            it->second = Kind{now, 0, nullptr};
        } else {
            if (kinds_.size() >= max_kinds_) {
                // Kinds with nothing held whose interval is over limit nothing: they make room.
                std::erase_if(kinds_, [&](const auto& k) {
                    return k.second.held == 0 && now - k.second.written >= interval_;
                });
            }
            if (kinds_.size() < max_kinds_) kinds_.emplace(std::move(kind), Kind{now, 0, nullptr});
        }
    }
    write(held_back);
}

void RepeatLimiter::flush(Clock::time_point now) {
    std::vector<std::pair<Writer, uint64_t>> due;
    {
        std::lock_guard lock(mutex_);
        for (auto it = kinds_.begin(); it != kinds_.end();) {
            Kind& k = it->second;
            if (now - k.written < interval_) {
                ++it;
            } else if (k.held == 0) {
                it = kinds_.erase(it);
            } else {
                // The latest held back is written itself: the count is of those before it.
                due.emplace_back(std::move(k.latest), k.held - 1);
                k = Kind{now, 0, nullptr};
                ++it;
            }
        }
    }
    for (auto& [write, held_back] : due) write(held_back);
}

}  // namespace tarq::webrtc
