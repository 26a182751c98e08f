// Internal faults ("panics") and fatal signals: make sure a trace reaches the logs before the process goes down.
//
// An internal fault is a broken invariant, never bad input. Raise it with
//     crashlog::panic("slot held two frames");
// which reports it at once (an ERROR event "process panicked" once `install` ran, then the thread's report on
// standard error) and unwinds as a `crashlog::Panic` exception. Any other exception that escapes a task counts as a
// panic too and is reported where it is caught. Task boundaries catch with `guard` (or `runtime::guard` for
// coroutines):
//     auto out = crashlog::guard([&] { return serve_session(...); });
//     if (auto* p = std::get_if<crashlog::Panicked>(&out)) detail = "session task panicked: " + p->message;
// On the start-up thread an uncaught panic ends the process with status 101; on a runtime worker it ends only the
// task; on a plain thread it ends the process through abort. An invariant whose breach leaves nothing safe to go on
// with (a Result's value taken from a failure, say) is a TARQ_CHECK instead (tarq/check.hpp): it ends the process.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tarq::crashlog {

class Panic : public std::exception {
public:
    Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    std::source_location where() const { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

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

// The text of a caught panic: a Panic's message, an exception's what(), otherwise "non-string panic payload".
std::string panic_payload_message(std::exception_ptr payload);

// Reports an exception caught at a task boundary as a panic, unless `panic` reported it already.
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
