// What the kernel holds for a socket either way, and what the peer has acknowledged, where the system can tell: the
// link's liveness looks at the queues, and a result counts as delivered only once the peer has acknowledged it.
#pragma once

#include <cstdint>
#include <optional>

namespace tarq::ws {

// The bytes the kernel still holds for the socket, not yet sent or not yet acknowledged by the peer; none where the
// system cannot tell.
std::optional<uint64_t> kernel_send_queue(int fd);
// The bytes that have arrived for the socket and wait to be read; none where the system cannot tell.
std::optional<uint64_t> kernel_receive_queue(int fd);
// Of the `written` bytes handed to a TCP socket since it connected, how many the peer has acknowledged; none where
// the system cannot tell, or no longer can (a connection that has gone, where the system keeps no count of its own).
std::optional<uint64_t> kernel_bytes_acknowledged(int fd, uint64_t written);

}  // namespace tarq::ws
