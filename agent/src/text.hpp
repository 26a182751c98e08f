// Small text helpers shared by modules that pass outside bytes on as text.
#pragma once

#include <string>
#include <string_view>

namespace tarq::text {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, each invalid sequence (its maximal ill-formed prefix) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// The quoted debug form of a text: "a\"b\n" -> "\"a\\\"b\\n\"".
std::string quoted(std::string_view s);

}  // namespace tarq::text
