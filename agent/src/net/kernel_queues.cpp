#include "net/kernel_queues.hpp"

#include <algorithm>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#elif defined(__APPLE__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/tcp_fsm.h>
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

// Linux counts what the peer acknowledged, the SYN's sequence number included, and keeps the count once the
// connection has gone (reset or closed). macOS keeps no such count: the send buffer holds what is not acknowledged
// yet, and only while the connection is up does that say what the peer has; a reset empties it.
std::optional<uint64_t> kernel_bytes_acknowledged(int fd, uint64_t written) {
#if defined(__linux__)
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    const uint64_t acked = info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0;
    return std::min(acked, written);
#elif defined(__APPLE__)
    tcp_connection_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &len) != 0) return std::nullopt;
    if (info.tcpi_state != TCPS_ESTABLISHED && info.tcpi_state != TCPS_CLOSE_WAIT) return std::nullopt;
    const uint64_t queued = info.tcpi_snd_sbbytes;
    return written > queued ? written - queued : 0;
#else
    (void)fd;
    (void)written;
    return std::nullopt;
#endif
}

}  // namespace tarq::ws
