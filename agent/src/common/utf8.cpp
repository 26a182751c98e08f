#include "common/utf8.hpp"

#include <fmt/format.h>

namespace tarq::utf8 {
namespace {

struct Step {
    std::size_t length;   // bytes of a valid sequence, 0 when invalid
    std::size_t invalid;  // bytes that make up the invalid prefix (at least 1) when length is 0
    bool incomplete;      // the input ended inside a sequence that was valid so far
};

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

Step step(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {1, 0, false};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c == 0xE0) need = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 3;
    else if (c == 0xED) need = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 3;
    else if (c == 0xF0) need = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 4;
    else if (c == 0xF4) need = 4, hi = 0x8F;
    else return {0, 1, false};
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {0, k, true};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : continuation(b);
        if (!ok) return {0, k, false};
    }
    return {need, 0, false};
}

}  // namespace

std::optional<std::string> validation_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto st = step(bytes, i);
        if (st.length > 0) {
            i += st.length;
            continue;
        }
        if (st.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", st.invalid, i);
    }
    return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto st = step(bytes, i);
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

}  // namespace tarq::utf8
