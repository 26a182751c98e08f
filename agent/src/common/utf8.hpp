// UTF-8 validation with the error texts the agent reports for invalid bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarq::utf8 {

// None when `bytes` is valid UTF-8, else "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> validation_error(std::string_view bytes);

inline bool valid(std::string_view bytes) { return !validation_error(bytes).has_value(); }

// `bytes` with each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace tarq::utf8
