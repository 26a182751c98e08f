// Remote input: the `InputSink` interface through which the operator's pointer, keyboard and clipboard reach the
// console session, and `dispatch_input`, which turns one InputEvent into one sink call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <map>
#include <string>

#include "tarq/error.hpp"
#include "tarq/input_event.hpp"

namespace tarq::remote_desktop {

// Pointer coordinates are the event's values, normally 0..65535 across the active display. Operations may be
// called from several threads.
class InputSink {
public:
    virtual ~InputSink() = default;
    virtual Status pointer_move(int32_t x, int32_t y) const = 0;
    virtual Status pointer_button(int32_t x, int32_t y, MouseButton button, bool down) const = 0;
    virtual Status pointer_wheel(int32_t x, int32_t y, int32_t dx, int32_t dy) const = 0;
    virtual Status key(KeyCode code, bool down, const std::string& text) const = 0;
    virtual Status set_clipboard(const std::string& text) const = 0;
    // The clipboard's text; none when it is unavailable.
    virtual Result<std::optional<std::string>> get_clipboard() const = 0;
    virtual Status input_text(const std::string& text) const = 0;
};

// The failures one session's input has met, told apart by their text, so that a failure met at every event (a
// missing Accessibility grant) is warned about once per session and then logged at DEBUG. It remembers a bounded
// number of texts; past them, a new text is warned about each time.
class InputFailures {
public:
    static constexpr size_t kRemembered = 64;
    // Counts `failure` as met once more; true the first time its text is met.
    bool first(const Error& failure);
    // How many times `failure`'s text has been met; 1 for a text no longer remembered.
    size_t times(const Error& failure) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, size_t> met_;
};

// One sink call per event; `display_id` is not read (the caller picks the sink's display first). A failure is
// logged as WARN "dispatch_input: sink returned error" (with `failures`, only the first of its kind; repeats at
// DEBUG) and returned.
Status dispatch_input(const InputSink& sink, const InputEvent& event, InputFailures* failures = nullptr);

// The event's debug text with any typed or clipboard text left out: safe for a log line.
std::string redacted_debug(const InputEvent& event);

}  // namespace tarq::remote_desktop
