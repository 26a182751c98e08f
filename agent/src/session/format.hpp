// Text forms the session's log lines use.
#pragma once

#include <string>
#include <string_view>

#include "common/text.hpp"

namespace tarq::run {

using text::duration_debug;

// `text` cut to at most `max_bytes` on a character boundary, with " [... N bytes]" saying how much was left out.
std::string truncate_for_log(std::string_view text, size_t max_bytes);

}  // namespace tarq::run
