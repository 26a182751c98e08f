/*
 * Implements the keychain calls on a single text file, returning the status codes of the macOS
 * Security framework. Each operation that touches the file takes the object's mutex, locks the
 * keychain's directory, and parses the whole file into memory. Changes go through `modify`, which
 * rewrites the file completely while it still holds the lock. No items are cached between calls,
 * so changes made by other processes are seen by the next one.
 */
#include "config/keychain_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "common/fs_util.hpp"

namespace tarq::protected_token::platform {
namespace {

// Has to match byte for byte, newline included; a file that starts otherwise, even an empty one,
// is an invalid keychain.
constexpr std::string_view kHeader = "tarq-keychain-v1\n";

// Service and account together identify an item. They are ordinary strings; only the data is
// treated as secret.
struct Item {
    std::string service;
    std::string account;
    SecretBytes data;
};

struct Items {
    std::vector<Item> list;
    ~Items() = default;  // each SecretBytes wipes itself

    // The pointer goes into `list` and is valid only until the list changes.
    Item* find(std::string_view service, std::string_view account) {
        for (auto& item : list)
            if (item.service == service && item.account == account) return &item;
        return nullptr;
    }
};

// Hex keeps blanks and newlines inside a value from being taken for the separators of the file
// format. The byte 0x7a becomes "7a": 0x7a >> 4 is 7 and 0x7a & 15 is 10, the digit 'a'.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would give a negative index into `digits`.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The strict reverse of `hex`: an odd length, an uppercase digit or any other character gives
// nothing, while empty text gives an empty vector. "7a" becomes 7 << 4 | 10, which is 122.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // The bytes decoded so far may be part of a secret.
            wipe(out);
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Refused access and a read-only file system are reported as a write permission error, all else as
// an I/O error.
OSStatus status_of_errno(int err) { return (err == EACCES || err == EPERM || err == EROFS) ? errSecWrPerm : errSecIO; }

// One line per item: service, account and data, each as lowercase hex, separated by single blanks.
OSStatus parse(std::string_view text, Items& out) {
    if (!text.starts_with(kHeader)) return errSecInvalidKeychain;
    text.remove_prefix(kHeader.size());
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Each line must end in a newline, so a file cut off in its last line is refused instead
        // of losing an item.
        if (nl == std::string_view::npos) return errSecInvalidKeychain;
        auto line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        auto a = line.find(' ');
        // In "61 62 63" the blanks are at 2 and 5, giving service "a", account "b" and the data
        // byte 0x63. With no first blank, `b` takes over npos and the test below covers both
        // cases. A third blank would fall into the data, where `unhex` rejects it.
        auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        if (b == std::string_view::npos) return errSecInvalidKeychain;
        auto service = unhex(line.substr(0, a));
        auto account = unhex(line.substr(a + 1, b - a - 1));
        auto data = unhex(line.substr(b + 1));
        if (!service || !account || !data) return errSecInvalidKeychain;
        out.list.push_back(Item{std::string(service->begin(), service->end()),
                                std::string(account->begin(), account->end()), SecretBytes(std::move(*data))});
    }
    return errSecSuccess;
}

// The keychain's directory, open and locked against other processes for one operation: shared to read, exclusive
// to change. A missing directory reads as an empty keychain (`dir` stays closed); a change creates it.
OSStatus lock_dir(const std::filesystem::path& path, bool exclusive, fs_util::UniqueFd& dir) {
    // The error is dropped on purpose: if the directory is still missing, opening it below fails
    // and gives the status.
    if (exclusive) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    auto opened = fs_util::open_dir_nofollow(path.parent_path());
    if (!opened.ok()) {
        const int err = opened.error().os_errno();
        return (err == ENOENT && !exclusive) ? errSecSuccess : status_of_errno(err);
    }
    dir = std::move(*opened);
    // Waits until the lock is free, and starts again when a signal interrupts it. The lock belongs
    // to the open descriptor, so it lasts until the caller's `dir` is closed. It is taken on the
    // directory because a lock on the file would stay with the old file once that is replaced.
    while (::flock(dir.get(), exclusive ? LOCK_EX : LOCK_SH) != 0)
        if (errno != EINTR) return errSecIO;
    return errSecSuccess;
}

// Reads every item; a missing file is an empty keychain.
OSStatus load(int dir, const std::filesystem::path& path, Items& out) {
    if (dir < 0) return errSecSuccess;
    // Opened relative to the locked directory, so a directory moved or swapped at that path
    // meanwhile makes no difference.
    fs_util::UniqueFd fd(::openat(dir, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // ELOOP is what O_NOFOLLOW gives for a symlink, which counts as an invalid keychain, not as an
    // I/O error.
    if (!fd) return errno == ENOENT ? errSecSuccess : (errno == ELOOP ? errSecInvalidKeychain : status_of_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errSecIO;
    // A file anyone else could have written or read is not ours.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid()) return errSecInvalidKeychain;
    auto text = fs_util::read_all(fd.get());
    if (!text.ok()) return errSecIO;
    const auto status = parse(*text, out);
    // Wiped whether or not the parse succeeded, since the text holds the secrets in hex.
    wipe(*text);
    return status;
}

// Writes all the items, not just the changed one, so `items` must come from a `load` under the
// same exclusive lock; otherwise another process's change would be lost.
OSStatus store(int dir, const std::filesystem::path& path, const Items& items) {
    std::string text(kHeader);
    for (const auto& item : items.list)
        text += hex(item.service) + ' ' + hex(item.account) + ' ' + hex(item.data.view()) + '\n';
    auto written = fs_util::replace_file_atomically_at(dir, path.filename().string(), text);
    wipe(text);
    return written.ok() ? errSecSuccess : status_of_errno(written.error().os_errno());
}

// Runs `change` on the items under the exclusive lock and writes them back when it succeeds.
template <class F>
OSStatus modify(const std::filesystem::path& path, F&& change) {
    // Declared first and so closed last, which keeps the lock until `store` has finished.
    fs_util::UniqueFd dir;
    if (auto st = lock_dir(path, true, dir); st != errSecSuccess) return st;
    Items items;
    if (auto st = load(dir.get(), path, items); st != errSecSuccess) return st;
    // An error from `change` returns before the store, so the file stays as it was.
    if (auto st = change(items); st != errSecSuccess) return st;
    return store(dir.get(), path, items);
}

}  // namespace

// Covers the codes that this keychain returns as failures; any other status, success included,
// gives nothing.
std::optional<std::string> known_error_message(OSStatus status) {
    switch (status) {
        case errSecIO: return "I/O error.";
        case errSecWrPerm: return "Write permissions error.";
        case errSecInvalidKeychain: return "The specified keychain is not a valid keychain file.";
        case errSecDuplicateItem: return "The specified item already exists in the keychain.";
        case errSecItemNotFound: return "The specified item could not be found in the keychain.";
        case errSecInvalidItemRef:
            return "The specified item is no longer valid. It may have been deleted from the keychain.";
        default: return std::nullopt;
    }
}

OSStatus FileKeychain::set_user_interaction_allowed(bool allowed) {
    std::lock_guard lock(mutex_);
    interaction_allowed_ = allowed;  // nothing here can prompt; kept for the call order only
    return errSecSuccess;
}

OSStatus FileKeychain::open(const std::filesystem::path& path, KeychainRef& out) {
    // A missing or invalid file therefore shows up only in the first operation that uses the
    // reference.
    out = KeychainRef{path};  // like the framework, opening does not touch the file yet
    return errSecSuccess;
}

// `data` and `item` may each be null when the caller does not need them, and they are left
// untouched on failure. A missing keychain gives errSecItemNotFound, as it reads as empty.
OSStatus FileKeychain::find_generic_password(const KeychainRef& keychain, std::string_view service,
                                             std::string_view account, SecretBytes* data, ItemRef* item) {
    std::lock_guard lock(mutex_);
    fs_util::UniqueFd dir;
    if (auto st = lock_dir(keychain.path, false, dir); st != errSecSuccess) return st;
    Items items;
    if (auto st = load(dir.get(), keychain.path, items); st != errSecSuccess) return st;
    auto* found = items.find(service, account);
    if (found == nullptr) return errSecItemNotFound;
    if (data != nullptr) *data = found->data;
    // The reference holds the names, not a position, so other items may come and go before it is
    // used.
    if (item != nullptr) *item = ItemRef{keychain, std::string(service), std::string(account)};
    return errSecSuccess;
}

OSStatus FileKeychain::add_generic_password(const KeychainRef& keychain, std::string_view service,
                                            std::string_view account, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    return modify(keychain.path, [&](Items& items) {
        // Checked under the same lock as the write, so two processes cannot both add the same
        // item.
        if (items.find(service, account) != nullptr) return errSecDuplicateItem;
        items.list.push_back(Item{std::string(service), std::string(account), SecretBytes(data.data(), data.size())});
        return errSecSuccess;
    });
}

OSStatus FileKeychain::modify_item_data(const ItemRef& item, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    return modify(item.keychain.path, [&](Items& items) {
        auto* found = items.find(item.service, item.account);
        // The item existed when the reference was made, so its absence means a stale reference,
        // not a failed search.
        if (found == nullptr) return errSecInvalidItemRef;
        found->data = SecretBytes(data.data(), data.size());
        return errSecSuccess;
    });
}

OSStatus FileKeychain::delete_item(const ItemRef& item) {
    std::lock_guard lock(mutex_);
    return modify(item.keychain.path, [&](Items& items) {
        auto it = std::find_if(items.list.begin(), items.list.end(), [&](const Item& i) {
            return i.service == item.service && i.account == item.account;
        });
        // Must come before the erase, which is undefined for the end iterator.
        if (it == items.list.end()) return errSecInvalidItemRef;
        items.list.erase(it);
        return errSecSuccess;
    });
}

}  // namespace tarq::protected_token::platform
