// A broken internal invariant ends the process with a message, in every build: an assert is gone from release
// builds, and the code after it would run on in undefined behaviour. Outside input (the server's frames, a helper's
// lines, files, the command line) never reaches a check: it gets an Error.
//     TARQ_CHECK(handle.process, "HelperHandle always carries a HelperProcessHandle");
// writes "check failed at FILE:LINE: CONDITION: MESSAGE" to standard error and to the check event, and aborts. The message, anything a std::string_view takes, is made only when the check fails.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#define TARQ_CHECK(condition, message)                                                                   \
    do {                                                                                                 \
        if (!(condition)) [[unlikely]]                                                                   \
            ::tarq::detail::check_failed(#condition, (message), std::source_location::current());       \
    } while (0)

namespace tarq {

// Where a check was asked for: a defaulted `Where where = Where::current()` parameter names the caller.
using Where = std::source_location;

// Receives a failed check's report before it is written to standard error; the daemon's crash log supplies it, so
// that the check needs nothing above this layer.
using CheckEvent = void (*)(const std::string& report);
void set_check_event(CheckEvent event);

// A source file's path as the build saw it, shortened to the part inside the repository ("agent/src/...").
std::string_view short_source_path(std::string_view file);

namespace detail {
[[noreturn]] void check_failed(std::string_view condition, std::string_view message, Where where) noexcept;
}  // namespace detail

}  // namespace tarq
