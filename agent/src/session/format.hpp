// Text forms the session's log lines use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarq::run {

// The conventional debug form of a duration: "1s", "60s", "250ms", "1.5s".
std::string duration_debug(std::chrono::nanoseconds d);

// `text` cut to at most `max_bytes` on a character boundary, with " [... N bytes]" saying how much was left out.
std::string truncate_for_log(std::string_view text, size_t max_bytes);

}  // namespace tarq::run
