#include "common/wipe.hpp"

#include <openssl/crypto.h>

namespace tarq {

void wipe(std::string& text) {
    // Growing to the capacity first makes the whole buffer addressable, so bytes beyond the used length are zeroed too.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace tarq
