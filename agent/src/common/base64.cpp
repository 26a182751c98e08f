#include "common/base64.hpp"

#include <algorithm>
#include <array>
#include <openssl/evp.h>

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

size_t padding_of(std::string_view text) {
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    return pad;
}

}  // namespace

void encode_into(std::string& out, std::span<const uint8_t> bytes) {
    const size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a terminating NUL
    // EVP_EncodeBlock takes an int length; chunks of a multiple of 3 bytes keep the output contiguous.
    constexpr size_t kChunk = 3 * (size_t{1} << 28);
    size_t written = start;
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        const size_t len = std::min(kChunk, bytes.size() - at);
        written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                                                       bytes.data() + at, static_cast<int>(len)));
    }
    out.resize(written);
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

Status validate(std::string_view text) {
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

Status decode_into(std::string& out, std::string_view text) {
    out.clear();
    if (auto valid = validate(text); !valid.ok()) return valid;
    out.resize(text.size() / 4 * 3);
    if (!text.empty()) {
        // Checked above, so the decoder sees only well-formed input.
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        if (n < 0) {
            out.clear();
            return Error("invalid base64 symbol at offset 0");
        }
    }
    out.resize(out.size() - padding_of(text));
    return Ok{};
}

Result<std::string> decode(std::string_view text) {
    std::string out;
    TARQ_TRY(decode_into(out, text));
    return out;
}

}  // namespace tarq::base64
