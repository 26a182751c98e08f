#include "session/daemon_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace tarq::daemon_lock {
namespace {

constexpr std::string_view kConfigLine = "config ";

flock whole_file(short type) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// The configuration a running daemon noted in the file; empty when it has noted none (yet).
std::string noted_config(int fd) {
    std::string text(kMaxLockFileBytes, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = std::string_view(text).substr(at, end - at);
        if (line.starts_with(kConfigLine)) return text::bounded_escaped(line.substr(kConfigLine.size()), 1024);
        at = end + 1;
    }
    return {};
}

Error held_by_another(int fd, pid_t holder) {
    const std::string config = noted_config(fd);
    return Error("another tarq-agent daemon is already running (pid " + std::to_string(holder) + ", configuration " +
                 (config.empty() ? std::string("unknown") : config) + "); stop it before starting another");
}

Result<fs_util::UniqueFd> open_state_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Error::from_errno(ec.value()).context("creating " + dir.parent_path().string());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno).context("creating " + dir.string());
    auto fd = fs_util::open_dir_nofollow(dir);
    if (!fd.ok()) return std::move(fd).error().context("opening " + dir.string());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Error::from_errno(errno).context("opening " + dir.string());
    if (st.st_uid != ::geteuid())
        return Error(dir.string() + " belongs to another account (uid " + std::to_string(st.st_uid) + ")");
    return fd;
}

}  // namespace

std::filesystem::path state_dir() { return paths::rooted(paths::kConfigDir); }

Result<DaemonLock> acquire(const std::filesystem::path& dir, const std::filesystem::path& config) {
    const std::filesystem::path path = dir / kLockFileName;
    const std::string context = "taking the daemon lock " + path.string();
    TARQ_TRY_ASSIGN(auto dir_fd, open_state_dir(dir).context(context));
    fs_util::UniqueFd fd(
        ::openat(dir_fd.get(), std::string(kLockFileName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Error::from_errno(errno).context(context);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno).context(context);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return Error("it is not a file of this account's").context(context);
    // A holder that ends between the refusal and the look at who holds it frees the lock: try once more then.
    for (int attempt = 0; attempt < 2; ++attempt) {
        flock lock = whole_file(F_WRLCK);
        if (::fcntl(fd.get(), F_SETLK, &lock) == 0) {
            const std::string noted = "pid " + std::to_string(::getpid()) + "\n" + std::string(kConfigLine) +
                                      config.string() + "\n";
            if (::ftruncate(fd.get(), 0) != 0) return Error::from_errno(errno).context(context);
            TARQ_TRY(fs_util::write_all(fd.get(), noted).context(context));
            return DaemonLock(std::move(fd));
        }
        if (errno != EAGAIN && errno != EACCES) return Error::from_errno(errno).context(context);
        flock holder = whole_file(F_WRLCK);
        if (::fcntl(fd.get(), F_GETLK, &holder) != 0) return Error::from_errno(errno).context(context);
        if (holder.l_type != F_UNLCK) return held_by_another(fd.get(), holder.l_pid);
    }
    return Error("the lock is taken and released over and over").context(context);
}

}  // namespace tarq::daemon_lock
