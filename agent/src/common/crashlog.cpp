#include "common/crashlog.hpp"

#include "tarq/check.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace tarq::crashlog {
namespace {

constexpr std::string_view kDefaultSignalText = "tarq-agent: fatal signal\n";

struct SignalText {
    int number;
    std::string_view text;
};
// In the order the handler is installed.
const std::array<SignalText, 5> kSignalTexts = {{
    {SIGSEGV, "tarq-agent: fatal signal SIGSEGV (segmentation fault)\n"},
    {SIGBUS, "tarq-agent: fatal signal SIGBUS\n"},
    {SIGILL, "tarq-agent: fatal signal SIGILL\n"},
    {SIGFPE, "tarq-agent: fatal signal SIGFPE\n"},
    {SIGABRT, "tarq-agent: fatal signal SIGABRT (abort)\n"},
}};

std::atomic<PanicEvent> g_event{nullptr};
thread_local std::string t_thread_name;

std::string location_text(std::source_location where) {
    return std::string(short_source_path(where.file_name())) + ":" + std::to_string(where.line()) + ":" +
           std::to_string(where.column());
}

bool payload_is_text(std::exception_ptr payload) {
    try {
        std::rethrow_exception(payload);
    } catch (const std::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The hook: the event first, then the thread's report, as the runtime's own report would read. A task's report
// names the task and where it was started.
void report(std::exception_ptr payload, std::source_location where, std::string_view task = {}) {
    bool text = payload_is_text(payload);
    std::string message = text ? panic_payload_message(payload) : std::string();
    std::string report = task.empty() ? "panicked at " + location_text(where)
                                      : "task " + std::string(task) + " (spawned at " + location_text(where) +
                                            ") panicked";
    if (text) report += ":\n" + message;
    if (auto event = g_event.load(std::memory_order_acquire)) event(report);
    std::string thread = t_thread_name.empty() ? "<unnamed>" : t_thread_name;
    std::string out = "\nthread '" + thread + "' " + report + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void terminate_handler() {
    if (auto payload = std::current_exception()) report_caught(payload);
    std::abort();
}

}  // namespace

void report_caught(std::exception_ptr payload, std::source_location where) { report(payload, where); }

void report_task_failure(std::string_view task, std::exception_ptr payload, std::source_location spawned) {
    report(payload, spawned, task);
}

std::string panic_payload_message(std::exception_ptr payload) {
    try {
        std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "non-string panic payload";
    }
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }

std::string_view fatal_signal_text(int signal_number) {
    for (const auto& s : kSignalTexts)
        if (s.number == signal_number) return s.text;
    return kDefaultSignalText;
}

void fatal_signal_handler(int signal_number) {
    // Async-signal-safe only: a static text, one write, the default action back, the signal again.
    auto text = fatal_signal_text(signal_number);
    (void)!::write(2, text.data(), text.size());
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void install(PanicEvent event) {
    g_event.store(event, std::memory_order_release);
    set_check_event(event);  // a failed check is reported as a panic is, before its abort
    std::set_terminate(terminate_handler);
    for (const auto& s : kSignalTexts) ::signal(s.number, fatal_signal_handler);
}

}  // namespace tarq::crashlog
