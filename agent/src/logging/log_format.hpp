// The one text layout of a log event, shared by the console, the helper log file and the ring.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace tarq::logging {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    Timestamp time;
};

struct LineStyle {
    bool show_target = false;
    bool colour = false;
};

// "2025-03-01T14:25:30.123456Z  INFO [target: ]message name=value ...\n". The target, the message and each value
// are cut after kMaxFieldBytes of their text, and what follows the level after kMaxLineBytes.
std::string format_line(const Event& event, LineStyle style);

// "[{what}cut at {kept} of {whole} bytes]": the note a cut text ends with.
std::string cut_note(std::string_view what, size_t kept, size_t whole);

// RFC 3339 in UTC with exactly six fractional digits and "Z".
std::string format_time_micros(Timestamp t);
// RFC 3339 with "+00:00" and the shortest exact fraction of 3, 6 or 9 digits, none when it is zero.
std::string format_time_offset(Timestamp t);
// "%Y%m%dT%H%M%SZ".
std::string format_time_compact(Timestamp t);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

}  // namespace tarq::logging
