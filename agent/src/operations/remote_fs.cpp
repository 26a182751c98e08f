// The remote file browser: the roots, one folder's listing and folder creation.
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>

#include "common/path_walk.hpp"
#include "common/settings.hpp"
#include "tarq/utf8.hpp"
#include "tarq/wire/json.hpp"
#include "operations/file_transfer.hpp"
#include "operations/file_transfer_internal.hpp"

namespace tarq::file_transfer {
namespace {

constexpr std::string_view kListingTooManyEntries =
    "folder holds more than 100000 entries; list it from a terminal instead";
constexpr std::string_view kListingTooLarge =
    "folder exceeds the 16 MiB listing limit; list it from a terminal instead";
static_assert(kMaxListingEntries == 100'000 && kMaxListingBytes == 16ull << 20, "the texts above name the limits");

// The home directory of the process: HOME, else the user database's entry for its user.
std::optional<std::string> home_dir() {
    if (const char* home = settings::current().get("HOME"); home != nullptr && *home != '\0') return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

// Full Unicode lower-casing (the root locale's rules, final sigma included) of valid UTF-8.
std::string lower_case(const std::string& text) {
    struct Closer {
        void operator()(UCaseMap* m) const { ucasemap_close(m); }
    };
    thread_local std::unique_ptr<UCaseMap, Closer> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, Closer>(ucasemap_open("", 0, &status));
    }();
    if (!map) return text;
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return text;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    return text;
}

RemoteFsEntry entry_for(int dir_fd, const char* raw_name) {
    RemoteFsEntry entry;
    entry.name = utf8::decode_lossy(raw_name);
    struct stat st {};
    if (::fstatat(dir_fd, raw_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return entry;
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.size_bytes = entry.is_dir ? 0 : static_cast<uint64_t>(st.st_size);
    if (st.st_mtime >= 0) entry.modified_unix_secs = static_cast<uint64_t>(st.st_mtime);
    return entry;
}

// An entry's bytes in the reply besides its name: `{"name":` and the longest the other members can be, with the
// comma after it.
constexpr uint64_t kEntryMembersBytes = 100;

Result<std::vector<RemoteFsEntry>> list_blocking(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
    if (!dir) return Error::from_errno(errno).context("listing " + path);
    std::vector<RemoteFsEntry> entries;
    // Counted as each entry is read, so a folder far above either limit is refused before it is held.
    uint64_t bytes = 0;
    std::string written;
    for (;;) {
        errno = 0;
        struct dirent* item = ::readdir(dir.get());
        if (item == nullptr) {
            if (errno != 0) return Error::from_errno(errno).context("reading directory entry");
            break;
        }
        std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        if (entries.size() == kMaxListingEntries) return Error(std::string(kListingTooManyEntries));
        RemoteFsEntry entry = entry_for(::dirfd(dir.get()), item->d_name);
        // The name as the reply writes it: escapes and replaced bytes take more room than the name on disk.
        written.clear();
        wire::write_string(written, entry.name);
        bytes += written.size() + kEntryMembersBytes;
        if (bytes > kMaxListingBytes) return Error(std::string(kListingTooLarge));
        entries.push_back(std::move(entry));
    }
    sort_entries(entries);
    return entries;
}

}  // namespace

std::vector<std::string> remote_fs_roots() {
    std::vector<std::string> roots{"/"};
    if (auto home = home_dir()) {
        std::string text = utf8::decode_lossy(*home);
        if (text != "/") roots.push_back(std::move(text));
    }
    return roots;
}

void sort_entries(std::vector<RemoteFsEntry>& entries) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lower_case(entries[i].name), i);
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp), which is the UTF-8 order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a].first < keys[b].first;
    });
    std::vector<RemoteFsEntry> sorted;
    sorted.reserve(entries.size());
    for (size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

boost::asio::awaitable<Result<std::vector<RemoteFsEntry>>> list_directory(std::string path) {
    auto valid = validate_absolute_path(path);
    if (!valid.ok()) co_return std::move(valid).error();
    auto job = detail::on_pool([&] { return list_blocking(path); });
    co_return co_await std::move(job);
}

boost::asio::awaitable<Status> make_directory(std::string path) {
    auto valid = validate_absolute_path(path);
    if (!valid.ok()) co_return std::move(valid).error();
    // Walked from "/" and made as it goes, so a link another account planted on the way is refused, never followed
    // into a folder that account could not write.
    auto job = detail::on_pool([&]() -> Status {
        path_walk::Outcome outcome;
        auto made = path_walk::open_folder(path, {.create = true}, &outcome);
        if (made.ok()) return Ok{};
        // A file in the way of the last folder is what mkdir says of it.
        Error error = outcome.end_is_not_a_folder ? Error::from_errno(EEXIST) : std::move(made).error();
        return std::move(error).context("creating directory " + path);
    });
    co_return co_await std::move(job);
}

}  // namespace tarq::file_transfer
