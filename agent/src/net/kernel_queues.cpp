#include "net/kernel_queues.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace tarq::ws {

std::optional<uint64_t> kernel_send_queue(int fd) {
    int queued = 0;
#if defined(__linux__)
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
#elif defined(__APPLE__)
    socklen_t len = sizeof queued;
    if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &len) != 0) return std::nullopt;
#else
    (void)fd;
    return std::nullopt;
#endif
    return queued < 0 ? 0 : static_cast<uint64_t>(queued);
}

std::optional<uint64_t> kernel_receive_queue(int fd) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return std::nullopt;
    return waiting < 0 ? 0 : static_cast<uint64_t>(waiting);
}

}  // namespace tarq::ws
