#include "common/text.hpp"

#include "common/utf8.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::text {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string quoted(std::string_view s) {
    std::string out;
    wire::debug_string(out, s);
    return out;
}

namespace {

// The code point of the bidirectional control that starts `text` at `i` (valid UTF-8), and its length; 0 for none.
unsigned bidi_control_at(std::string_view text, size_t i, size_t& length) {
    auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    unsigned code = 0;
    if (at(0) == 0xD8 && at(1) == 0x9C) {
        code = 0x061C;
        length = 2;
    } else if (at(0) == 0xE2 && (at(1) == 0x80 || at(1) == 0x81)) {
        code = 0x2000 | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
        length = 3;
    }
    const bool bidi = code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                      (code >= 0x2066 && code <= 0x2069);
    return bidi ? code : 0;
}

}  // namespace

size_t char_boundary(std::string_view s, size_t max) {
    if (max >= s.size()) return s.size();
    size_t cut = max;
    // Back to the lead byte of the sequence `max` falls in; a stray continuation byte is cut like any other byte.
    for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
    return (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80 ? max : cut;
}

void append_escaped(std::string& out, std::string_view raw, bool quoted) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string text = utf8::decode_lossy(raw);
    if (quoted) out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        size_t bidi_length = 0;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            code = static_cast<unsigned char>(text[++i]);  // U+0080 to U+009F
        } else if (unsigned bidi = bidi_control_at(text, i, bidi_length)) {
            code = bidi;
            i += bidi_length - 1;
        } else if ((c >= 0x20 && c != 0x7F) || c >= 0x80) {
            if (quoted && (c == '"' || c == '\\')) out += '\\';
            out += static_cast<char>(c);
            continue;
        }
        switch (code) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                out += "\\u{";
                for (int shift = 12; shift > 0; shift -= 4)
                    if (code >> shift) out += hex[(code >> shift) & 0xF];
                out += hex[code & 0xF];
                out += '}';
        }
    }
    if (quoted) out += '"';
}

std::string escaped(std::string_view raw) {
    std::string out;
    append_escaped(out, raw, false);
    return out;
}

}  // namespace tarq::text
