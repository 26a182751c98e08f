// UTF-8, decoded and checked one way everywhere: which bytes make a character, what stands for the ones that do not,
// and the error texts the agent reports for invalid bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarq::utf8 {

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One step over text: the well-formed sequences are those of Unicode's table 3-7 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
struct Sequence {
    std::size_t length;   // bytes of a valid sequence, 0 when invalid
    std::size_t invalid;  // when invalid: the longest head of a valid sequence there, at least 1 byte (what one
                          // U+FFFD stands for)
    bool incomplete;      // when invalid: the text ended inside a sequence that was valid so far
};

// The sequence that starts at `s[i]` (i < s.size()). Inline: the wire's readers and writers call it per character.
inline Sequence sequence_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {1, 0, false};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c == 0xE0) need = 3, lo = 0xA0;
    else if (c == 0xED) need = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) need = 3;
    else if (c == 0xF0) need = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 4;
    else if (c == 0xF4) need = 4, hi = 0x8F;
    else return {0, 1, false};
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {0, k, true};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(s[i + k]);
        if (!ok) return {0, k, false};
    }
    return {need, 0, false};
}

// None when `bytes` is valid UTF-8, else "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> validation_error(std::string_view bytes);

bool valid(std::string_view bytes);

// `bytes` with each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The code point of the sequence at `s[i]` and its length; length 0 (and code point 0) when it is not valid.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};
Decoded decode_at(std::string_view s, std::size_t i);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF).
void append(std::string& out, char32_t code_point);

// The length of the longest head of `s` that is at most `max` bytes and does not end inside a UTF-8 sequence.
std::size_t char_boundary(std::string_view s, std::size_t max);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

}  // namespace tarq::utf8
