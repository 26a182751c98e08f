// Standard padded base64 (RFC 4648 alphabet with "+" and "/"), the form of every `data_base64` member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out` (a stream clears and refills one buffer for every frame).
void encode_into(std::string& out, std::string_view bytes);
void encode_into(std::string& out, std::span<const uint8_t> bytes);

// Strict decoding: the length a multiple of 4, padding only at the end, no white space, and the unused bits of the
// last symbol zero (one byte string has exactly one encoding). Fails with "invalid base64 length {}",
// "invalid base64 symbol at offset {}", "invalid base64 padding" or "invalid base64 trailing bits".
Result<std::string> decode(std::string_view text);
// The checks of decode() alone, with its errors.
Status validate(std::string_view text);
// Decodes `text` into `out` (its content replaced, its room reused); `out` is left empty on failure.
Status decode_into(std::string& out, std::string_view text);
// Appends the decoding of `text` to `out`; `out` is left as it was on failure.
Status decode_append(std::string& out, std::string_view text);
// Decodes `text` into `room`, which holds at least text.size() / 4 * 3 bytes; how many it wrote.
Result<size_t> decode_to(std::span<char> room, std::string_view text);

// How many bytes `text` decodes to when it is valid: its length / 4 * 3 less the padding.
size_t decoded_size(std::string_view text);

}  // namespace tarq::base64
