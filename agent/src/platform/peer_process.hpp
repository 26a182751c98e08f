// The process at the other end of a connected unix socket, held so that a later signal reaches that process or
// nothing: never whoever has its number by then. A socket's peer credentials name the process that called listen(),
// which may have exited long ago and left its number to another; the daemon signals such a process only after
// checking, at that moment, that it is still alive and still the one it expects. On Linux the hold is a pidfd taken
// from the socket itself (SO_PEERPIDFD), and the check reads its /proc entry while the pidfd shows it alive; a macOS
// build holds the socket's audit token (LOCAL_PEERTOKEN) and checks the pid version with proc_pidinfo instead.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace tarq::platform::macos {

class PeerProcess {
public:
    // The peer of the connected socket `fd`; none when it has already exited or the system cannot hold it.
    static std::optional<PeerProcess> of_socket(int fd);

    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&& other) noexcept;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    pid_t pid() const { return pid_; }
    // Sends SIGKILL when the held process is, at this moment, alive, runs as `uid` (real and effective) and has
    // `argument` among its command-line arguments. True when it was signalled.
    bool kill_if(uid_t uid, std::string_view argument) const;

private:
    PeerProcess(int pidfd, pid_t pid) : pidfd_(pidfd), pid_(pid) {}
    int pidfd_ = -1;
    pid_t pid_ = 0;
};

using SharedPeerProcess = std::shared_ptr<const PeerProcess>;

}  // namespace tarq::platform::macos
