// Waiting for a state the test cannot be told about (a file, /proc, a frame in a record): it is looked at again every
// few milliseconds until it holds or the deadline passes. Where an event can be awaited instead (a future, a
// condition variable, a queue), await that.
#pragma once

#include <chrono>
#include <thread>

namespace tarq::testing {

// Whether `done()` held before `timeout` passed; it is looked at once more when the time is up, so a state reached
// during the last pause counts.
template <class Done>
bool poll_until(Done&& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace tarq::testing
