/*
 * Locates the helper's socket by uid and asks the kernel who is at the other end of a connected
 * one.
 */
#include "helpers/macos_helper_lines.hpp"

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#if defined(__APPLE__)
#include <sys/ucred.h>
#endif

#include "common/paths.hpp"

namespace tarq::macos_helper {

std::filesystem::path socket_folder(uint32_t uid) {
    return paths::rooted(paths::kDesktopHelperSocketDir) / std::to_string(uid);
}

std::filesystem::path socket_path(uint32_t uid) { return socket_folder(uid) / paths::kDesktopHelperSocketName; }

std::optional<PeerCredentials> peer_credentials(int fd) {
#if defined(__APPLE__)
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    socklen_t len = sizeof pid;
    // getpeereid gives no process id, hence the second call; if either fails, no half-filled
    // result is returned.
    if (::getpeereid(fd, &uid, &gid) != 0 || ::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0)
        return std::nullopt;
    return PeerCredentials{uid, pid};
#else
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel writes back the length it filled, so anything but a whole ucred counts as none.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.uid, cred.pid};
#endif
}

}  // namespace tarq::macos_helper
