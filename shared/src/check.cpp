#include "tarq/check.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tarq {
namespace {

std::atomic<CheckEvent> g_event{nullptr};

}  // namespace

void set_check_event(CheckEvent event) { g_event.store(event, std::memory_order_release); }

std::string_view short_source_path(std::string_view file) {
    for (std::string_view root : {"/agent/", "/shared/", "/testing/"}) {
        auto at = file.rfind(root);
        if (at != std::string_view::npos) return file.substr(at + 1);
    }
    return file;
}

namespace detail {

void check_failed(std::string_view condition, std::string_view message, std::source_location where) noexcept {
    // A check that fails inside the event (one of the log's own) goes straight to the abort.
    thread_local bool reporting = false;
    if (!reporting) {
        reporting = true;
        try {
            std::string report = "check failed at " + std::string(short_source_path(where.file_name())) + ":" +
                                 std::to_string(where.line()) + ": " + std::string(condition) + ": " +
                                 std::string(message);
            // Standard error first: it holds the report even if the event cannot finish (a log broken too).
            std::string line = "\n" + report + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            if (auto event = g_event.load(std::memory_order_acquire)) event(report);
        } catch (...) {
            // Out of memory while reporting: the abort below still ends the process.
        }
    }
    std::abort();
}

}  // namespace detail
}  // namespace tarq
