// The SHA-256 of a text in lower-case hex, as download orders and manifests spell it.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tarq::testing {

inline std::string sha256_hex(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string out(2 * sizeof d, '\0');
    for (size_t i = 0; i < sizeof d; ++i) std::snprintf(&out[2 * i], 3, "%02x", d[i]);
    return out;
}

}  // namespace tarq::testing
