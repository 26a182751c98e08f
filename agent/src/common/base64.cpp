#include "common/base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tarq::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_values() {
    std::array<uint8_t, 256> values{};
    for (auto& v : values) v = kInvalid;
    for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return values;
}
constexpr std::array<uint8_t, 256> kValues = make_values();

// The two symbols of each 12-bit value.
constexpr std::array<std::array<char, 2>, 4096> make_symbol_pairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 0x3F]};
    return pairs;
}
constexpr std::array<std::array<char, 2>, 4096> kSymbolPairs = make_symbol_pairs();

size_t padding_of(std::string_view text) {
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    return pad;
}

// Each symbol's six bits where its place in a quad puts them in the quad's 24, or kBadBit for anything else: a quad
// decodes with four lookups and an OR, and one bit tells whether any of its symbols was bad.
constexpr uint32_t kBadBit = 1u << 24;
constexpr std::array<uint32_t, 256> quad_table(unsigned place) {
    std::array<uint32_t, 256> table{};
    for (size_t c = 0; c < table.size(); ++c)
        table[c] = kValues[c] == kInvalid ? kBadBit : static_cast<uint32_t>(kValues[c]) << (18 - 6 * place);
    return table;
}
constexpr std::array<uint32_t, 256> kQuad0 = quad_table(0), kQuad1 = quad_table(1), kQuad2 = quad_table(2),
                                    kQuad3 = quad_table(3);

uint32_t quad_value(const unsigned char* in) { return kQuad0[in[0]] | kQuad1[in[1]] | kQuad2[in[2]] | kQuad3[in[3]]; }

// Decodes `quads` whole quads of `in` into `out` (three bytes each, when `out` is given); false when a symbol of
// one of them is not in the alphabet (padding included).
bool decode_quads(const unsigned char* in, size_t quads, unsigned char* out) {
    uint32_t seen = 0;
    size_t i = 0;
    // Two quads at a time into one 8-byte store, when the last quad's room lies beyond them (the caller's text
    // always ends in a quad of its own).
    if (out) {
        for (; i + 2 <= quads; i += 2, in += 8, out += 6) {
            const uint32_t a = quad_value(in), b = quad_value(in + 4);
            seen |= a | b;
            uint64_t w = static_cast<uint64_t>(a) << 40 | static_cast<uint64_t>(b) << 16;
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            std::memcpy(out, &w, 8);
        }
    }
    for (; i < quads; ++i, in += 4) {
        const uint32_t v = quad_value(in);
        seen |= v;
        if (out) {
            out[0] = static_cast<unsigned char>(v >> 16);
            out[1] = static_cast<unsigned char>(v >> 8);
            out[2] = static_cast<unsigned char>(v);
            out += 3;
        }
    }
    return (seen & kBadBit) == 0;
}

// The last quad of valid text, with its padding: its bytes (1 to 3) into `out` when given; false where the checks
// of validate() would fail.
bool decode_last_quad(const unsigned char* in, unsigned char* out, size_t& bytes) {
    const size_t pad = in[3] != '=' ? 0 : in[2] != '=' ? 1 : 2;
    constexpr unsigned char kZero = 'A';  // stands in for the padding
    const unsigned char symbols[4] = {in[0], in[1], pad == 2 ? kZero : in[2], pad >= 1 ? kZero : in[3]};
    const uint32_t v = quad_value(symbols);
    if ((v & kBadBit) != 0) return false;
    // The bits past the last byte must be zero.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return false;
    bytes = 3 - pad;
    if (out) {
        const unsigned char decoded[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                          static_cast<unsigned char>(v)};
        std::copy(decoded, decoded + bytes, out);
    }
    return true;
}

// The exact error of text that failed the fast checks: the first bad symbol, as validate() finds it.
Status exact_error(std::string_view text);

// Whether `text`, of a length that is a multiple of 4, is valid, decoding it into `out` when given (room for
// text.size() / 4 * 3 bytes); the number of bytes it decodes to.
bool decode_checked(std::string_view text, unsigned char* out, size_t& bytes) {
    bytes = 0;
    if (text.empty()) return true;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const size_t quads = text.size() / 4;
    if (!decode_quads(in, quads - 1, out)) return false;
    size_t last = 0;
    if (!decode_last_quad(in + 4 * (quads - 1), out ? out + 3 * (quads - 1) : nullptr, last)) return false;
    bytes = 3 * (quads - 1) + last;
    return true;
}

}  // namespace

void encode_into(std::string& out, std::span<const uint8_t> bytes) {
    const size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* o = out.data() + start;
    const uint8_t* in = bytes.data();
    size_t left = bytes.size();
    // Three bytes are two halves of 12 bits, each two symbols from the table; six at a time from one 8-byte load
    // while eight remain.
    for (; left >= 8; left -= 6, in += 6, o += 8) {
        uint64_t w = 0;
        std::memcpy(&w, in, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);  // the first byte highest
        std::memcpy(o, kSymbolPairs[(w >> 52) & 0xFFF].data(), 2);
        std::memcpy(o + 2, kSymbolPairs[(w >> 40) & 0xFFF].data(), 2);
        std::memcpy(o + 4, kSymbolPairs[(w >> 28) & 0xFFF].data(), 2);
        std::memcpy(o + 6, kSymbolPairs[(w >> 16) & 0xFFF].data(), 2);
    }
    for (; left >= 3; left -= 3, in += 3, o += 4) {
        const uint32_t v = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
        std::memcpy(o, kSymbolPairs[v >> 12].data(), 2);
        std::memcpy(o + 2, kSymbolPairs[v & 0xFFF].data(), 2);
    }
    if (left > 0) {
        const uint32_t v = static_cast<uint32_t>(in[0]) << 16 | (left == 2 ? static_cast<uint32_t>(in[1]) << 8 : 0);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 0x3F];
        o[2] = left == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        o[3] = '=';
    }
}

void encode_into(std::string& out, std::string_view bytes) {
    encode_into(out, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string encode(std::string_view bytes) {
    std::string out;
    encode_into(out, bytes);
    return out;
}

size_t decoded_size(std::string_view text) { return text.size() / 4 * 3 - padding_of(text); }

namespace {
Status exact_error(std::string_view text) {
    if (text.size() % 4 != 0) return Error("invalid base64 length " + std::to_string(text.size()));
    const size_t pad = padding_of(text);
    const size_t symbols = text.size() - pad;
    for (size_t i = 0; i < symbols; ++i) {
        if (kValues[static_cast<uint8_t>(text[i])] == kInvalid) {
            if (text[i] == '=') return Error("invalid base64 padding");
            return Error("invalid base64 symbol at offset " + std::to_string(i));
        }
    }
    // The bits of the last symbol that fall outside the last byte must be zero.
    if (pad == 1 && (kValues[static_cast<uint8_t>(text[symbols - 1])] & 0x03) != 0)
        return Error("invalid base64 trailing bits");
    if (pad == 2 && (kValues[static_cast<uint8_t>(text[symbols - 1])] & 0x0F) != 0)
        return Error("invalid base64 trailing bits");
    return Ok{};
}

// The error of text the fast checks refused; they and exact_error() judge alike.
Error refused(std::string_view text) {
    Status exact = exact_error(text);
    TARQ_CHECK(!exact.ok(), "base64 checks disagree");
    return std::move(exact).error();
}
}  // namespace

Status validate(std::string_view text) {
    size_t bytes = 0;
    if (text.size() % 4 != 0 || !decode_checked(text, nullptr, bytes)) return refused(text);
    return Ok{};
}

Status decode_append(std::string& out, std::string_view text) {
    const size_t start = out.size();
    if (text.size() % 4 != 0) return refused(text);
    out.resize(start + text.size() / 4 * 3);
    size_t bytes = 0;
    if (!decode_checked(text, reinterpret_cast<unsigned char*>(out.data()) + start, bytes)) {
        out.resize(start);
        return refused(text);
    }
    out.resize(start + bytes);
    return Ok{};
}

Result<size_t> decode_to(std::span<char> room, std::string_view text) {
    TARQ_CHECK(room.size() >= text.size() / 4 * 3, "base64 decoding into too little room");
    size_t bytes = 0;
    if (text.size() % 4 != 0 || !decode_checked(text, reinterpret_cast<unsigned char*>(room.data()), bytes))
        return refused(text);
    return bytes;
}

Status decode_into(std::string& out, std::string_view text) {
    out.clear();
    return decode_append(out, text);
}

Result<std::string> decode(std::string_view text) {
    std::string out;
    TARQ_TRY(decode_into(out, text));
    return out;
}

}  // namespace tarq::base64
