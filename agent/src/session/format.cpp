#include "session/format.hpp"

#include <fmt/format.h>

#include "tarq/utf8.hpp"

namespace tarq::run {

std::string truncate_for_log(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    size_t cut = max_bytes;
    while (cut > 0 && utf8::is_continuation(text[cut])) --cut;  // not inside a character
    return fmt::format("{} [... {} bytes]", text.substr(0, cut), text.size() - cut);
}

}  // namespace tarq::run
