// Small text helpers shared by modules that pass outside bytes on as text (UTF-8 itself: tarq/utf8.hpp).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarq::text {

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// The debug form of a duration, the one every text that names a duration uses: "1s", "60s", "250ms", "1.5s".
std::string duration_debug(std::chrono::nanoseconds d);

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

// Text from another account's process that goes on to the server (a helper's reason, its notices): at most this
// many bytes, a person reads it.
inline constexpr size_t kMaxForeignTextBytes = 512;

// `raw` escaped as by `escaped` and at most `max` bytes long (at least 48): when it does not fit, as much of its
// head as does, then "[cut at {kept} of {whole} bytes]" with the raw bytes kept and the raw text's size. Only the
// head is looked at, however long `raw` is.
std::string bounded_escaped(std::string_view raw, size_t max);

}  // namespace tarq::text
