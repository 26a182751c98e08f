/*
 * Provides POSIX file operations that work relative to open folder descriptors, so a parent path
 * renamed meanwhile does not redirect them. replace_file_atomically opens the parent folder and
 * hands its descriptor to replace_file_atomically_at, which draws a name from random_u64, then
 * sets the mode, writes, flushes and renames, in that order. clear_entry_at uses the same random
 * source for the name it moves a full folder to. UniqueFd owns the descriptors opened here, so
 * early returns close them.
 */
#include "common/fs_util.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/wipe.hpp"

namespace tarq::fs_util {

Result<UniqueFd> open_dir_nofollow(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::from_errno(errno);
    return fd;
}

Result<UniqueFd> open_dir_beneath(int base, std::string_view rel, bool create) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Opening "." yields a separate descriptor, so the loop can replace and close dir at each step
    // while the caller's base stays open.
    UniqueFd dir(::openat(base, ".", kFlags));
    if (!dir) return Error::from_errno(errno);
    size_t start = 0;
    while (start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string segment(rel.substr(start, end - start));
        // Includes the current segment, for the error text: with rel "a/b/c", the second pass has
        // end 3, so_far "a/b" and the next start 4.
        const std::string_view so_far = rel.substr(0, end);
        start = end + 1;
        // Leading, doubled and trailing slashes give empty segments, so "a//b/" opens a, then b.
        if (segment.empty()) continue;
        UniqueFd next(::openat(dir.get(), segment.c_str(), kFlags));
        if (!next && errno == ENOENT && create) {
            // EEXIST means the entry appeared after the failed open. The reopen below uses the
            // same flags, so a link or plain file put there is still refused.
            if (::mkdirat(dir.get(), segment.c_str(), 0777) != 0 && errno != EEXIST) return Error::from_errno(errno);
            next.reset(::openat(dir.get(), segment.c_str(), kFlags));
        }
        if (!next) {
            // Saved first, because the fstatat below can overwrite errno.
            int err = errno;
            // ELOOP on Linux and macOS, ENOTDIR where O_DIRECTORY is checked first: tell a link from a file.
            struct stat st {};
            if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir.get(), segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return Error(std::string(so_far) + " is a symbolic link; refusing to follow it");
            return Error::from_errno(err);
        }
        dir = std::move(next);
    }
    return dir;
}

Result<std::string> read_all(int fd) {
    std::string out;
    char buf[8192];
    // Failures are kept here instead of returned at once, so that both ways out of the loop pass
    // the cleanse of buf.
    Status status = Ok{};
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            status = Error::from_errno(errno);
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // The file may hold a secret: leave no copy on the stack.
    OPENSSL_cleanse(buf, sizeof buf);
    if (!status.ok()) {
        // Bytes read before the failure may be part of a secret too.
        wipe(out);
        return std::move(status).error();
    }
    return out;
}

std::optional<std::string> read_small_file(int dir, const char* name, std::size_t limit) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The negative case is tested first, so the cast never sees one. With limit 10, a file of
        // exactly 10 bytes passes, since the final read adds 0; an 11th byte gives nothing rather
        // than a truncated text.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::from_errno(errno);
        if (n == 0) return Error("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok{};
}

Status full_fsync(int fd) {
    for (;;) {
#ifdef F_FULLFSYNC
        // On macOS plain fsync may leave data in the drive's own cache; this call asks the drive
        // to flush it as well.
        int rc = ::fcntl(fd, F_FULLFSYNC);
#else
        int rc = ::fsync(fd);
#endif
        if (rc == 0) return Ok{};
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

Status fchmod_retry(int fd, mode_t mode) {
    while (::fchmod(fd, mode) != 0)
        if (errno != EINTR) return Error::from_errno(errno);
    return Ok{};
}

Result<std::uint64_t> random_u64() {
    std::uint64_t value = 0;
    if (::getentropy(&value, sizeof value) != 0) return Error::from_errno(errno);
    return value;
}

Result<std::string> clear_entry_at(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::string();
        return Error::from_errno(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        // ENOENT counts as success: the entry vanished after the fstatat, which is the wanted
        // result.
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return Error::from_errno(errno);
        return std::string();
    }
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::string();
    // POSIX lets a system report a folder that still has entries with either code; other failures
    // end here.
    if (errno != ENOTEMPTY && errno != EEXIST) return Error::from_errno(errno);
    // Emptying a folder another account controls would walk what that account can change meanwhile: it moves whole.
    TARQ_TRY_ASSIGN(auto nonce, random_u64());
    // The nonce is zero-padded: name "cache" with nonce 0x2a gives "cache.aside-000000000000002a".
    const auto aside = fmt::format("{}.aside-{:016x}", name, nonce);
    if (::renameat(dir_fd, name.c_str(), dir_fd, aside.c_str()) != 0) return Error::from_errno(errno);
    return aside;
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view data) {
    TARQ_TRY_ASSIGN(auto dir, open_dir_nofollow(path.parent_path()));
    return replace_file_atomically_at(dir.get(), path.filename().string(), data);
}

Status replace_file_atomically_at(int dir_fd, const std::string& name, std::string_view data) {
    TARQ_TRY_ASSIGN(auto nonce, random_u64());
    const auto temp = fmt::format(".{}.{:016x}.tmp", name, nonce);
    // O_EXCL refuses a name that already exists, links included, so the data goes only into a file
    // created here. Sharing the target's folder lets the rename replace it in one step.
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Error::from_errno(errno);
    // The steps run in a lambda so that a failure in one of them reaches the single unlink below.
    auto written = [&]() -> Status {
        // The umask can take bits away from the mode given to openat; this sets exactly 0600.
        TARQ_TRY(fchmod_retry(fd.get(), 0600));
        if (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0) return Error::from_errno(errno);
        TARQ_TRY(write_all(fd.get(), data));
        TARQ_TRY(full_fsync(fd.get()));
        fd.reset();
        if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return Error::from_errno(errno);
        return Ok{};
    }();
    if (!written.ok()) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return written;
    }
    (void)full_fsync(dir_fd);
    // A failed folder flush is not reported, because the rename has already put the new content in
    // place.
    return Ok{};
}

}  // namespace tarq::fs_util
