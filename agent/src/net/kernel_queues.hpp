// What the kernel holds for a socket either way, where the system can tell: the link's liveness looks at both.
#pragma once

#include <cstdint>
#include <optional>

namespace tarq::ws {

// The bytes the kernel still holds for the socket, not yet sent or not yet acknowledged by the peer; none where the
// system cannot tell.
std::optional<uint64_t> kernel_send_queue(int fd);
// The bytes that have arrived for the socket and wait to be read; none where the system cannot tell.
std::optional<uint64_t> kernel_receive_queue(int fd);

}  // namespace tarq::ws
