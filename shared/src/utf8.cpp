#include "tarq/utf8.hpp"

namespace tarq::utf8 {

std::optional<std::string> validation_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence st = sequence_at(bytes, i);
        if (st.length > 0) {
            i += st.length;
            continue;
        }
        if (st.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        return "invalid utf-8 sequence of " + std::to_string(st.invalid) + " bytes from index " + std::to_string(i);
    }
    return std::nullopt;
}

bool valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequence_at(bytes, i).length;
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence st = sequence_at(bytes, i);
        if (st.length > 0) {
            out.append(bytes.substr(i, st.length));
            i += st.length;
        } else {
            out += "\xEF\xBF\xBD";
            i += st.invalid;
        }
    }
    return out;
}

Decoded decode_at(std::string_view s, std::size_t i) {
    const std::size_t length = sequence_at(s, i).length;
    if (length == 0) return {0, 0};
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, length};
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t char_boundary(std::string_view s, std::size_t max) {
    if (max >= s.size()) return s.size();
    std::size_t cut = max;
    // Back to the lead byte of the sequence `max` falls in; a stray continuation byte is cut like any other byte.
    for (std::size_t back = 0; back < 3 && cut > 0 && is_continuation(s[cut]); ++back) --cut;
    return is_continuation(s[cut]) ? max : cut;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace tarq::utf8
