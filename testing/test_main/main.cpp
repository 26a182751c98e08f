// The main of every agent test executable: the daemon's process-wide signal set-up, then the tests. A test that
// writes into a child that already ended must see the daemon's behaviour (an error), not die by SIGPIPE.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/child_process.hpp"
#include "testing/sanitizer.hpp"

namespace {

size_t thread_count() {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// LeakSanitizer's check at exit stops every thread and reads its stack and thread-local storage; a thread that is
// ending meanwhile can crash that check ("Tracer caught signal 11"). GStreamer's and GLib's pools end their idle
// threads just after a pipeline is torn down, so a test process waits until its thread count has held still for a
// moment (a bounded wait) before it exits.
void settle_threads() {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    auto still_since = start;
    size_t last = thread_count();
    while (last > 1 && std::chrono::steady_clock::now() - start < 3s) {
        std::this_thread::sleep_for(10ms);
        const size_t now = thread_count();
        if (now != last) {
            last = now;
            still_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still_since >= 200ms) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    tarq::child_process::ignore_broken_pipe_signal();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (tarq::testing::kAddressSanitizer) settle_threads();
    return status;
}
