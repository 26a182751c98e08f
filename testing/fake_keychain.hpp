// An in-memory keychain behind the agent's keychain interface, with a call log and injected failures.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/src/config/protected_token.hpp"

namespace tarq::testing {

class FakeKeychain final : public protected_token::platform::KeychainServices {
public:
    using OSStatus = protected_token::platform::OSStatus;
    using KeychainRef = protected_token::platform::KeychainRef;
    using ItemRef = protected_token::platform::ItemRef;

    // Calls by name, in order: "interaction_off", "interaction_on", "open", "find", "add", "modify", "delete".
    std::vector<std::string> calls;
    // A status to return from the n-th call (0-based) of that name, e.g. fail_at["add"] = {0, -61}.
    std::map<std::string, std::pair<int, OSStatus>> fail_at;
    // Every call of that name fails with this status.
    std::map<std::string, OSStatus> fail_always;
    std::map<OSStatus, std::string> messages_by_status;  // empty: no message for any status

    std::map<std::pair<std::string, std::string>, std::string> items;  // (service, account) -> data

    void put(std::string_view account, std::string data) {
        items[{std::string(protected_token::kService), std::string(account)}] = std::move(data);
    }
    std::optional<std::string> get(std::string_view account) const {
        auto it = items.find({std::string(protected_token::kService), std::string(account)});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }

    OSStatus set_user_interaction_allowed(bool allowed) override {
        return record(allowed ? "interaction_on" : "interaction_off");
    }
    OSStatus open(const std::filesystem::path& path, KeychainRef& out) override {
        if (auto st = record("open")) return st;
        out = KeychainRef{path};
        return 0;
    }
    OSStatus find_generic_password(const KeychainRef& keychain, std::string_view service, std::string_view account,
                                   SecretBytes* data, ItemRef* item) override {
        if (auto st = record("find")) return st;
        auto it = items.find({std::string(service), std::string(account)});
        if (it == items.end()) return protected_token::platform::errSecItemNotFound;
        if (data) *data = SecretBytes(std::string_view(it->second));
        if (item) *item = ItemRef{keychain, std::string(service), std::string(account)};
        return 0;
    }
    OSStatus add_generic_password(const KeychainRef&, std::string_view service, std::string_view account,
                                  std::span<const std::uint8_t> data) override {
        if (auto st = record("add")) return st;
        auto key = std::make_pair(std::string(service), std::string(account));
        if (items.contains(key)) return -25299;
        items[key] = std::string(data.begin(), data.end());
        return 0;
    }
    OSStatus modify_item_data(const ItemRef& item, std::span<const std::uint8_t> data) override {
        if (auto st = record("modify")) return st;
        auto it = items.find({item.service, item.account});
        if (it == items.end()) return -25304;
        it->second = std::string(data.begin(), data.end());
        return 0;
    }
    OSStatus delete_item(const ItemRef& item) override {
        if (auto st = record("delete")) return st;
        return items.erase({item.service, item.account}) ? 0 : -25304;
    }
    std::optional<std::string> error_message(OSStatus status) override {
        auto it = messages_by_status.find(status);
        if (it == messages_by_status.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, int> counts_;

    OSStatus record(const std::string& name) {
        calls.push_back(name);
        const int n = counts_[name]++;
        if (auto it = fail_always.find(name); it != fail_always.end()) return it->second;
        if (auto it = fail_at.find(name); it != fail_at.end() && it->second.first == n) return it->second.second;
        return 0;
    }
};

}  // namespace tarq::testing
