// A single-value hand-over slot: the producer replaces the whole value, the consumer takes the newest one whole.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tarq {

template <class T>
class LatestValue {
public:
    // Replaces any value that has not been taken yet.
    void put(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // The value handed over since the last take, if any.
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
};

}  // namespace tarq
