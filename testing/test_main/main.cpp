// The main of every agent test executable: the daemon's process-wide signal set-up, then the tests. A test that
// writes into a child that already ended must see the daemon's behaviour (an error), not die by SIGPIPE. The tests
// run with a home of their own: nothing they or what they start write (the stand-in clipboard, a browser's cache)
// lands in the account's real home, and nothing found there (left by a `make run`) changes what they see.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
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

// An empty home in the temporary folder, for as long as the tests run; XDG's folders follow it.
class OwnHome {
public:
    OwnHome() {
        std::string folder = (std::filesystem::temp_directory_path() / "tarq-test-home-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) return;
        dir_ = folder;
        ::setenv("HOME", folder.c_str(), 1);
        for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(xdg);
    }
    ~OwnHome() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    OwnHome(const OwnHome&) = delete;
    OwnHome& operator=(const OwnHome&) = delete;

private:
    std::filesystem::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
    tarq::child_process::ignore_broken_pipe_signal();
    ::testing::InitGoogleTest(&argc, argv);
    const OwnHome home;
    const int status = RUN_ALL_TESTS();
    if (tarq::testing::kAddressSanitizer) settle_threads();
    return status;
}
