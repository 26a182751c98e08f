// Standard base64 with padding, written into a caller's buffer so a stream can reuse one allocation.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <openssl/evp.h>

namespace tarq::remote_desktop {

// Replaces `out` with the base64 text of `bytes` (4 × ceil(n / 3) characters).
inline void base64_encode(std::span<const uint8_t> bytes, std::string& out) {
    const size_t n = (bytes.size() + 2) / 3 * 4;
    out.resize(n + 1);  // EVP_EncodeBlock writes a terminating NUL
    // EVP_EncodeBlock takes an int length; chunks of a multiple of 3 bytes keep the output contiguous.
    constexpr size_t kChunk = 3 * (1u << 28);
    size_t written = 0;
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        size_t len = std::min(kChunk, bytes.size() - at);
        written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                                                       bytes.data() + at, static_cast<int>(len)));
    }
    out.resize(written);
}

}  // namespace tarq::remote_desktop
