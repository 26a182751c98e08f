// Small POSIX file helpers shared by the configuration file, the keychain stand-in and the file transfers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "tarq/error.hpp"

namespace tarq::fs_util {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Opens a directory for reading without following a symbolic link in its last component.
Result<UniqueFd> open_dir_nofollow(const std::filesystem::path& dir);
// Opens the folder `rel` ("/"-separated segments, no "." or "..") under the open folder `base`, one segment at a time
// and never through a symbolic link, so that a link planted at any segment cannot lead outside `base`. With `create`,
// missing folders are made (0777 less the umask). A link in the way fails with "{segments so far} is a symbolic link;
// refusing to follow it". An empty `rel` opens `base` itself again.
Result<UniqueFd> open_dir_beneath(int base, std::string_view rel, bool create);
// The whole remaining content of `fd`.
Result<std::string> read_all(int fd);
// The file `name` under the open folder `dir` (AT_FDCWD: `name` is a path), read whole without following a link in
// its last component; nothing when it cannot be opened or read, or holds more than `limit` bytes (a /proc file
// longer than its reader expects is not one it understands).
std::optional<std::string> read_small_file(int dir, const char* name, std::size_t limit);
// Writes all of `data`, continuing after short writes and repeating on EINTR; a write that accepts nothing fails
// with "failed to write whole buffer".
Status write_all(int fd, std::string_view data);
// Flushes a file to stable storage (F_FULLFSYNC where the system has it), repeating on EINTR.
Status full_fsync(int fd);
// fchmod, repeating on EINTR.
Status fchmod_retry(int fd, mode_t mode);
// 64 bits from the operating system's secure random source.
Result<std::uint64_t> random_u64();
// Takes the entry `name` of the open folder `dir_fd` out of the way, whatever it is, without following a link there:
// anything but a folder is unlinked; a folder is removed when empty, else renamed aside in the same folder to `name`
// followed by ".aside-" and 16 random hexadecimal digits, its contents left as they are (another account's, say).
// The name it has now, empty when it was removed or nothing was there.
Result<std::string> clear_entry_at(int dir_fd, const std::string& name);
// Replaces `path` with `data` through a fresh 0600 temporary file in the same directory (owner root when running as
// root), flushed before the rename; the directory is flushed afterwards. Links are never followed.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view data);
// The same for the entry `name` of the open directory `dir_fd`.
Status replace_file_atomically_at(int dir_fd, const std::string& name, std::string_view data);

}  // namespace tarq::fs_util
