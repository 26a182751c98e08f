// Small text helpers shared by modules that pass outside bytes on as text (UTF-8 itself: utf8.hpp).
#pragma once

#include <string>
#include <string_view>

namespace tarq::text {

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// The quoted debug form of a text: "a\"b\n" -> "\"a\\\"b\\n\"".
std::string quoted(std::string_view s);

// `raw` as it may reach a person (a log line, a terminal): valid UTF-8, invalid sequences as U+FFFD, with every
// control character (C0, DEL and C1) escaped as "\n", "\r", "\t", "\0" or "\u{1b}", so that no text from a name,
// a peer or a tool can end a line and forge one of its own, or drive the terminal. The bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which reorder how the rest of a line shows, are
// escaped the same way ("\u{202e}"). `quoted` also puts it in double quotes and escapes the quotes and backslashes
// inside.
void append_escaped(std::string& out, std::string_view raw, bool quoted);
std::string escaped(std::string_view raw);

// The length of the longest head of `s` that is at most `max` bytes and does not end inside a UTF-8 sequence.
size_t char_boundary(std::string_view s, size_t max);

}  // namespace tarq::text
