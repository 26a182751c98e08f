// The device token as a generic password in the System keychain; the configuration file keeps only a marker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/secret.hpp"
#include "tarq/error.hpp"

namespace tarq::protected_token {

inline constexpr std::string_view kService = "com.tarq.agent.device-token";
inline constexpr std::string_view kMarker = "macos-system-keychain-v1";

namespace platform {

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;

// What a stand-in needs to find an opened keychain or an item again (the framework's references).
struct KeychainRef {
    std::filesystem::path path;
};
struct ItemRef {
    KeychainRef keychain;
    std::string service;
    std::string account;
};

// The keychain calls this module makes, shaped after the Security framework's: SecKeychainSetUserInteractionAllowed,
// SecKeychainOpen, SecKeychainFindGenericPassword, SecKeychainAddGenericPassword,
// SecKeychainItemModifyAttributesAndData, SecKeychainItemDelete and SecCopyErrorMessageString. Returned item data
// is secret and wiped when released.
class KeychainServices {
public:
    virtual ~KeychainServices() = default;
    virtual OSStatus set_user_interaction_allowed(bool allowed) = 0;
    virtual OSStatus open(const std::filesystem::path& path, KeychainRef& out) = 0;
    // Searches only `keychain`. `data` and `item` may be null when the caller does not want them.
    virtual OSStatus find_generic_password(const KeychainRef& keychain, std::string_view service,
                                           std::string_view account, SecretBytes* data, ItemRef* item) = 0;
    virtual OSStatus add_generic_password(const KeychainRef& keychain, std::string_view service,
                                          std::string_view account, std::span<const std::uint8_t> data) = 0;
    virtual OSStatus modify_item_data(const ItemRef& item, std::span<const std::uint8_t> data) = 0;
    virtual OSStatus delete_item(const ItemRef& item) = 0;
    // The framework's own message for a status, none when it has no text for it.
    virtual std::optional<std::string> error_message(OSStatus status) = 0;
};

// The services in use: the file-backed keychain of this build unless a test installed others.
KeychainServices& services();

// Installs `replacement` for the life of the object (tests).
class ScopedServices {
public:
    explicit ScopedServices(KeychainServices& replacement);
    ~ScopedServices();
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;

private:
    KeychainServices* saved_;
};

// The error of a failed call: the framework's message for its status, else "error code {}".
Error security_error(OSStatus status);

Result<KeychainRef> open_system_keychain();

}  // namespace platform

// Ties a store to the save that caused it: unless committed, the keychain goes back to its state before the store.
class KeychainRollbackGuard {
public:
    KeychainRollbackGuard(std::string account, std::optional<SecretBytes> previous)
        : account_(std::move(account)), previous_(std::move(previous)) {}
    KeychainRollbackGuard(KeychainRollbackGuard&& other) noexcept;
    KeychainRollbackGuard& operator=(KeychainRollbackGuard&&) = delete;
    KeychainRollbackGuard(const KeychainRollbackGuard&) = delete;
    KeychainRollbackGuard& operator=(const KeychainRollbackGuard&) = delete;
    // Undoes the store when neither committed nor rolled back; a failure is only logged.
    ~KeychainRollbackGuard();

    // The change stays.
    void commit();
    // Undoes the change unless committed; the undo's result.
    Status rollback();

private:
    std::string account_;
    std::optional<SecretBytes> previous_;
    bool committed_ = false;
};

struct ProtectedToken {
    std::string marker;
    KeychainRollbackGuard guard;
};

// Stores `token` under `account`, remembering what the keychain held. `config_path` is not used on macOS.
Result<ProtectedToken> protect_token(const std::filesystem::path& config_path, std::string_view account,
                                     std::string_view token);
// Reads the token back; `marker` must be exactly kMarker.
Result<SecretString> unprotect_token(const std::filesystem::path& config_path, std::string_view account,
                                     std::string_view marker);
// Puts the earlier state back: `previous` written again, or the item deleted when there was none.
Status restore_previous_token(std::string_view account, std::optional<SecretBytes> previous);
// Removes the item; a missing item is success.
Status delete_token(const std::filesystem::path& config_path, std::string_view account);

}  // namespace tarq::protected_token
