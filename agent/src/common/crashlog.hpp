// Internal faults ("panics") and fatal signals: make sure a trace reaches the logs before the process goes down.
//
// A broken invariant ends the process: TARQ_CHECK (tarq/check.hpp), in every build, reported here as a panic before
// its abort. A failure of the environment (no thread, no random bytes, a full disk) is an Error for its caller,
// never an end. An exception that escapes a task is a panic of that task: it is reported where a task boundary
// catches it (an ERROR event "process panicked" once `install` ran, then the thread's report on standard error), with
// `guard` (or `runtime::guard` for coroutines):
//     auto out = crashlog::guard([&] { return serve_session(...); });
//     if (auto* p = std::get_if<crashlog::Panicked>(&out)) detail = "session task panicked: " + p->message;
// On the start-up thread an uncaught exception ends the process with status 101; on a runtime worker it ends only
// the task; on a plain thread it ends the process through abort.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tarq::crashlog {

// Receives a panic's report ("panicked at FILE:LINE:COL:\nMESSAGE") before the thread's report is written; the log
// pipeline supplies it, so that this layer needs nothing above it.
using PanicEvent = void (*)(const std::string& report);

// Installs the panic event (a failed TARQ_CHECK's event too) and the fatal-signal handler (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT). Once per process.
void install(PanicEvent event);

// Writes the signal's fixed line to standard error, restores the default action and raises the signal again.
void fatal_signal_handler(int signal_number);
// The fixed line for a signal, chosen by its name so that numbers that differ between systems do not matter.
std::string_view fatal_signal_text(int signal_number);

// The text of a caught panic: an exception's what(), otherwise "non-string panic payload".
std::string panic_payload_message(std::exception_ptr payload);

// Reports an exception caught at a task boundary as a panic.
void report_caught(std::exception_ptr payload, std::source_location where = std::source_location::current());
// The same for the task named `task`, started at `spawned` with nobody to await it: the report names both.
void report_task_failure(std::string_view task, std::exception_ptr payload, std::source_location spawned);

// The name that the panic report gives the calling thread ("main" for the start-up thread).
void set_thread_name(std::string name);

struct Panicked {
    std::string message;
};

template <class F>
using Guarded = std::variant<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                                std::invoke_result_t<F&>>,
                             Panicked>;

// Runs `fn`; an exception escaping it is reported as a panic and returned as its message.
template <class F>
Guarded<F> guard(F&& fn, std::source_location where = std::source_location::current()) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            return std::monostate{};
        } else {
            return fn();
        }
    } catch (...) {
        auto payload = std::current_exception();
        report_caught(payload, where);
        return Panicked{panic_payload_message(payload)};
    }
}

}  // namespace tarq::crashlog
