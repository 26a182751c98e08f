// Buffers that hold a credential: overwritten with zero bytes (used length, then whole capacity) before release.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wipe.hpp"

namespace tarq {

// A text secret such as the device token. It is never printed: reading it takes an explicit `reveal()`.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string text) : text_(std::move(text)) {}
    SecretString(const SecretString& other) : text_(other.text_) {}
    // A short string is usually kept inside the object, so moving it copies the characters and may
    // leave them in the source; the source is wiped for that reason.
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
    SecretString& operator=(const SecretString& other) {
        // Assigning an object to itself would otherwise wipe the only copy before reading it.
        if (this != &other) {
            // Wiped before the assignment, which may free the old buffer and leave the old secret
            // in released memory.
            wipe(text_);
            text_ = other.text_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe(text_);
            text_ = std::move(other.text_);
            wipe(other.text_);
        }
        return *this;
    }
    ~SecretString() { wipe(text_); }

    // Returns a reference, valid until the object is assigned to or destroyed. A copy the caller
    // makes is an ordinary string, which is not wiped here.
    const std::string& reveal() const { return text_; }
    bool empty() const { return text_.empty(); }
    friend bool operator==(const SecretString& a, const SecretString& b) { return a.text_ == b.text_; }

private:
    std::string text_;
};

// Secret bytes (a keychain item's data).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // Copies `size` bytes; the caller's buffer stays as it was and is the caller's to wipe.
    SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    explicit SecretBytes(std::string_view text)
        : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()),
                 reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { wipe(other.bytes_); }
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            wipe(bytes_);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            // As in SecretString, the old bytes go first: the move below drops their buffer.
            wipe(bytes_);
            bytes_ = std::move(other.bytes_);
            wipe(other.bytes_);
        }
        return *this;
    }
    ~SecretBytes() { wipe(bytes_); }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // Borrows the buffer without copying it or checking the encoding: the view has no terminating
    // NUL and must not be used after the object is cleared, assigned to or destroyed.
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    void clear() { wipe(bytes_); }
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tarq
