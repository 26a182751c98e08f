// Standard base64 (RFC 4648 alphabet with "=" padding), as the wire's `data_base64` members carry it.
#pragma once

#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::base64 {

std::string encode(std::string_view bytes);

// The decoded bytes of padded standard base64. Fails with "invalid length {n}", "invalid byte at offset {i}" (a
// character outside the alphabet or misplaced padding) or "invalid last symbol at offset {i}" (bits left over).
Result<std::string> decode(std::string_view text);

}  // namespace tarq::base64
