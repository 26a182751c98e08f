// Small text helpers shared by modules that pass outside bytes on as text (UTF-8 itself: utf8.hpp).
#pragma once

#include <string>
#include <string_view>

namespace tarq::text {

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// The quoted debug form of a text: "a\"b\n" -> "\"a\\\"b\\n\"".
std::string quoted(std::string_view s);

}  // namespace tarq::text
