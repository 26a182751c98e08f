/*
 * Stores, reads, restores and deletes the device token as one keychain item per account, with the
 * keychain calls made on whatever `services()` returns. The operations each open the keychain anew
 * and keep no handle between calls. A store reads the old token first, writes the new one and
 * returns a guard holding the old one; the caller must commit that guard once the change is to
 * stay, or its destruction undoes the store. Undoing goes through `restore_previous_token`, which
 * either writes the old token back or deletes the item.
 */
#include "config/protected_token.hpp"

#include <fmt/format.h>

#include "config/keychain_file.hpp"
#include "logging/logging.hpp"
#include "common/paths.hpp"
#include "tarq/utf8.hpp"

namespace tarq::protected_token {
namespace platform {
namespace {

// Returned by reference so that ScopedServices can swap the pointer; null means no replacement is
// installed.
KeychainServices*& installed() {
    static KeychainServices* current = nullptr;
    return current;
}

// No copy is made: the span is valid only as long as the text it was made from.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

KeychainServices& services() {
    if (installed() != nullptr) return *installed();
    static FileKeychain file_keychain;
    return file_keychain;
}

// Replacements nest: with A installed, installing B saves A, and B's end puts A back. They must
// therefore end in reverse order of creation.
ScopedServices::ScopedServices(KeychainServices& replacement) : saved_(installed()) { installed() = &replacement; }
ScopedServices::~ScopedServices() { installed() = saved_; }

Error security_error(OSStatus status) {
    if (auto text = services().error_message(status)) return Error(std::move(*text));
    return Error(fmt::format("error code {}", status));
}

Result<KeychainRef> open_system_keychain() {
    auto& sec = services();
    if (auto st = sec.set_user_interaction_allowed(false); st != errSecSuccess)
        return security_error(st).context("disabling keychain user interaction");
    KeychainRef keychain;
    const auto st = sec.open(paths::rooted(paths::kSystemKeychain), keychain);
    // The switch is process-wide: it goes back on whether or not the open worked.
    sec.set_user_interaction_allowed(true);
    if (st != errSecSuccess) return security_error(st).context("opening System keychain");
    return keychain;
}

// Replaces the item's data when a find succeeds; adds a new item when it fails for any reason.
OSStatus set_item_data(const KeychainRef& keychain, std::string_view account, std::span<const std::uint8_t> data) {
    auto& sec = services();
    ItemRef item;
    // The null data pointer asks for the item alone, so no copy of the old secret is handed back
    // here.
    if (sec.find_generic_password(keychain, kService, account, nullptr, &item) == errSecSuccess)
        return sec.modify_item_data(item, data);
    return sec.add_generic_password(keychain, kService, account, data);
}

// Deletes the item if there is one; "not found" is success.
Status delete_item_if_present(const KeychainRef& keychain, std::string_view account) {
    auto& sec = services();
    ItemRef item;
    const auto st = sec.find_generic_password(keychain, kService, account, nullptr, &item);
    if (st == errSecItemNotFound) return Ok{};
    if (st != errSecSuccess) return security_error(st);
    if (auto del = sec.delete_item(item); del != errSecSuccess)
        return Error(fmt::format("SecKeychainItemDelete failed with OSStatus {}", del));
    return Ok{};
}

// The ERROR event of a failed undo at the end of a guard's life; the token itself never appears in it.
void report_drop_failure(const std::string& account, const Error& error) {
    TARQ_ERROR("tarq_agent::protected_token::platform", "macOS keychain rollback on drop failed",
               {"device_id", account}, {"error", error});
}

}  // namespace platform

using namespace platform;

// Moving out of an optional leaves it engaged, so the source is reset explicitly. Marking the
// source committed matters as much: a guard may be moved on its way to the caller, and the
// source's destructor would otherwise find no earlier token and delete the item just stored.
KeychainRollbackGuard::KeychainRollbackGuard(KeychainRollbackGuard&& other) noexcept
    : account_(std::move(other.account_)), previous_(std::move(other.previous_)), committed_(other.committed_) {
    other.previous_.reset();
    other.committed_ = true;  // the moved-from guard has no duty left
}

KeychainRollbackGuard::~KeychainRollbackGuard() {
    if (committed_) return;  // `previous_` wipes itself
    if (auto st = restore_previous_token(account_, std::move(previous_)); !st.ok())
        report_drop_failure(account_, st.error());
}

void KeychainRollbackGuard::commit() {
    previous_.reset();
    committed_ = true;
}

Status KeychainRollbackGuard::rollback() {
    if (committed_) {
        previous_.reset();
        return Ok{};
    }
    // Set before the attempt, so the undo runs at most once: if it fails, the caller gets the
    // error here and the destructor does not try again.
    committed_ = true;
    return restore_previous_token(account_, std::move(previous_));
}

Result<ProtectedToken> protect_token(const std::filesystem::path&, std::string_view account,
                                     std::string_view token) {
    TARQ_TRY_ASSIGN(auto keychain, open_system_keychain());
    // Absent means no item existed, which a rollback answers by deleting; an item with empty data
    // still counts as present and is written back empty.
    std::optional<SecretBytes> previous;
    SecretBytes found;
    const auto st = services().find_generic_password(keychain, kService, account, &found, nullptr);
    // Any failure other than "not found" ends here, before the write, because without the earlier
    // state the store could not be undone.
    if (st == errSecSuccess) previous = std::move(found);
    else if (st != errSecItemNotFound) return security_error(st);

    if (auto set = set_item_data(keychain, account, as_bytes(token)); set != errSecSuccess)
        return security_error(set).context("storing device token in System keychain");
    return ProtectedToken{std::string(kMarker), KeychainRollbackGuard(std::string(account), std::move(previous))};
}

Result<SecretString> unprotect_token(const std::filesystem::path&, std::string_view account,
                                     std::string_view marker) {
    // Compared before the keychain is opened, so an unknown marker causes no keychain access.
    if (marker != kMarker) return Error("unsupported macOS token protection format");
    TARQ_TRY_ASSIGN(auto keychain, open_system_keychain());
    SecretBytes data;
    if (auto st = services().find_generic_password(keychain, kService, account, &data, nullptr); st != errSecSuccess)
        return security_error(st).context("reading device token from System keychain");
    if (auto bad = utf8::validation_error(data.view()))
        return Error(std::move(*bad)).context("keychain device token is not UTF-8");
    return SecretString(std::string(data.view()));
}

Status restore_previous_token(std::string_view account, std::optional<SecretBytes> previous) {
    // `previous` is wiped when this returns, on every path.
    TARQ_TRY_ASSIGN(auto keychain, open_system_keychain());
    if (previous) {
        if (auto st = set_item_data(keychain, account, previous->bytes()); st != errSecSuccess)
            return security_error(st).context("restoring previous device token in System keychain");
        return Ok{};
    }
    return delete_item_if_present(keychain, account);
}

Status delete_token(const std::filesystem::path&, std::string_view account) {
    TARQ_TRY_ASSIGN(auto keychain, open_system_keychain());
    return delete_item_if_present(keychain, account);
}

}  // namespace tarq::protected_token
