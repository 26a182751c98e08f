// This build's stand-in for the System keychain: one file, readable and writable only by its owner (root when the
// agent runs as root), never opened through a symbolic link, replaced atomically on every change.
#pragma once

#include <mutex>

#include "config/protected_token.hpp"

namespace tarq::protected_token::platform {

inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecWrPerm = -61;
inline constexpr OSStatus errSecInvalidKeychain = -25295;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecInvalidItemRef = -25304;

// The framework's messages for the statuses the stand-ins return; none for any other.
std::optional<std::string> known_error_message(OSStatus status);

class FileKeychain final : public KeychainServices {
public:
    OSStatus set_user_interaction_allowed(bool allowed) override;
    OSStatus open(const std::filesystem::path& path, KeychainRef& out) override;
    OSStatus find_generic_password(const KeychainRef& keychain, std::string_view service, std::string_view account,
                                   SecretBytes* data, ItemRef* item) override;
    OSStatus add_generic_password(const KeychainRef& keychain, std::string_view service, std::string_view account,
                                  std::span<const std::uint8_t> data) override;
    OSStatus modify_item_data(const ItemRef& item, std::span<const std::uint8_t> data) override;
    OSStatus delete_item(const ItemRef& item) override;
    std::optional<std::string> error_message(OSStatus status) override { return known_error_message(status); }

private:
    std::mutex mutex_;  // one change at a time within the process
    bool interaction_allowed_ = true;
};

}  // namespace tarq::protected_token::platform
