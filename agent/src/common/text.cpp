#include "common/text.hpp"

#include <fmt/format.h>

#include "tarq/utf8.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::text {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string duration_debug(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
    if (ns % 1000 == 0) return fmt::format("{}µs", ns / 1000);
    return fmt::format("{}ns", ns);
}

std::string quoted(std::string_view s) {
    std::string out;
    wire::debug_string(out, s);
    return out;
}

namespace {

// The code point of the bidirectional control that starts `text` at `i` (valid UTF-8), and its length; 0 for none.
unsigned bidi_control_at(std::string_view text, size_t i, size_t& length) {
    const utf8::Decoded decoded = utf8::decode_at(text, i);
    const char32_t code = decoded.code_point;
    length = decoded.length;
    const bool bidi = code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                      (code >= 0x2066 && code <= 0x2069);
    return bidi ? code : 0;
}

}  // namespace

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

std::string bounded_escaped(std::string_view raw, size_t max) {
    // Escaping never shortens: a head longer than `max` bytes never fits.
    std::string out = escaped(raw.substr(0, utf8::char_boundary(raw, max)));
    if (raw.size() <= max && out.size() <= max) return out;
    const std::string whole = std::to_string(raw.size());
    // The note's room, with the digits of the largest count it can hold.
    const size_t room = max - std::min(max, std::string_view("[cut at  of  bytes]").size() + 2 * whole.size());
    size_t kept = utf8::char_boundary(raw, room);
    for (;;) {
        out = escaped(raw.substr(0, kept));
        if (out.size() <= room || kept == 0) break;
        // Each raw byte escapes to one byte or more (six for a control): keep the share that fits, fewer each time.
        kept = utf8::char_boundary(raw, std::min(kept - 1, kept * room / out.size()));
    }
    return out + "[cut at " + std::to_string(kept) + " of " + whole + " bytes]";
}

}  // namespace tarq::text
