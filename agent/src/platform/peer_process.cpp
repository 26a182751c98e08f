#include "platform/peer_process.hpp"

#if defined(__linux__)

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "common/fs_util.hpp"

namespace tarq::platform::macos {
namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;  // Linux 6.5; older C library headers lack it
#endif

// A /proc file is small; more than this is not a file we understand.
constexpr size_t kProcFileLimit = 64 * 1024;

int send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::optional<std::string> read_proc_file(int dir, const char* name) {
    return fs_util::read_small_file(dir, name, kProcFileLimit);
}

// "Uid:\treal\teffective\tsaved\tfs" of /proc/PID/status: true when real and effective are `uid`.
bool runs_as(const std::string& status, uid_t uid) {
    auto at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    const char* p = status.c_str() + at + 5;
    for (int field = 0; field < 2; ++field) {
        char* end = nullptr;
        errno = 0;
        unsigned long value = std::strtoul(p, &end, 10);
        if (errno != 0 || end == p || value != uid) return false;
        p = end;
    }
    return true;
}

// The NUL-separated arguments of /proc/PID/cmdline hold `argument` whole.
bool has_argument(const std::string& cmdline, std::string_view argument) {
    size_t begin = 0;
    while (begin < cmdline.size()) {
        size_t end = cmdline.find('\0', begin);
        if (end == std::string::npos) end = cmdline.size();
        if (std::string_view(cmdline).substr(begin, end - begin) == argument) return true;
        begin = end + 1;
    }
    return false;
}

}  // namespace

std::optional<PeerProcess> PeerProcess::of_socket(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
        return std::nullopt;
    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && len == sizeof pidfd && pidfd >= 0)
        return PeerProcess(pidfd, cred.pid);
    // Any answer but "unknown option" means the peer is gone: its number must not be taken up again.
    if (errno != ENOPROTOOPT) return std::nullopt;
    // An older kernel: hold whatever has the number now; the check before a signal tells whether it is the peer.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd < 0) return std::nullopt;
    return PeerProcess(pidfd, cred.pid);
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)), pid_(std::exchange(other.pid_, 0)) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pidfd_ = std::exchange(other.pidfd_, -1);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

PeerProcess::~PeerProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool PeerProcess::kill_if(uid_t uid, std::string_view argument) const {
    if (pidfd_ < 0 || pid_ <= 1 || pid_ == ::getpid()) return false;
    int dir = ::open(("/proc/" + std::to_string(pid_)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // Alive after the entry was opened: the entry is the held process's own, since a number is taken up again only
    // once its process is gone. The entry's files then describe that process or fail.
    bool ours = send_signal(pidfd_, 0) == 0;
    if (ours) {
        auto status = read_proc_file(dir, "status");
        auto cmdline = read_proc_file(dir, "cmdline");
        ours = status && cmdline && runs_as(*status, uid) && has_argument(*cmdline, argument);
    }
    ::close(dir);
    return ours && send_signal(pidfd_, SIGKILL) == 0;
}

}  // namespace tarq::platform::macos

#endif
