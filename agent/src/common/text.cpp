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

void append_escaped(std::string& out, std::string_view raw, bool quoted) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string text = utf8::decode_lossy(raw);
    if (quoted) out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            code = static_cast<unsigned char>(text[++i]);  // U+0080 to U+009F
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
                if (code >= 0x10) out += hex[code >> 4];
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
